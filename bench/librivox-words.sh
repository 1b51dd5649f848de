# Shared by the speech benchmarks: the LibriVox test clips' reference words, the spoken sentences
# of bench/sentences and a word error rate. Sourced, not run.
clips=/usr/share/pocketsphinx/test/data/librivox
# The languages of bench/sentences: language, espeak-ng voice, locale.
sentence_languages=("de de de-DE" "fr fr-fr fr-FR" "es es es-ES")

needs() { # every tool given must be on the PATH, or the benchmark stops saying which
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "needs $tool (scripts/setup installs it)"; exit 1; }
  done
}
ours_text() { # the text of the result line our program wrote to the given file
  sed -n 's/^{"text":"\([^"]*\)".*/\1/p' "$1"
}

long_recording() { # output wav, repetitions: every clip with a second of silence after it, N times over
  local out=$1 repetitions=$2 pause id pieces=()
  pause="${out%.wav}-pause.wav"
  # Repeatable: the silence is dithered, and a fresh dither each time moved the error rate of the
  # same recording by up to a point between runs.
  sox -R -n -r 16000 -c 1 -b 16 "$pause" trim 0 1
  for _ in $(seq "$repetitions"); do
    while read -r id; do pieces+=("$clips/$id.wav" "$pause"); done <"$clips/fileids"
  done
  sox "${pieces[@]}" "$out"
}
speak() { # espeak-ng voice, sentence, output wav (16 kHz mono)
  # 130 words a minute: espeak-ng's default pace is too fast for the models to follow at all
  espeak-ng -v "$1" -s 130 --stdout "$2" | sox -G -t wav - -r 16000 -c 1 -b 16 "$3"
}
reference() { # the reference words of the given clips, one line
  for id in "$@"; do grep "($id)" "$clips/transcription"; done |
    sed -e 's/([^)]*)//g' -e 's/<[^>]*>//g' | tr -s ' \n' ' '
}
edits() { # word edits (substitutions, insertions, deletions) from the first text to the second
  awk -v ref="$1" -v hyp="$2" 'BEGIN {
    n = split(tolower(ref), r, " "); m = split(tolower(hyp), h, " ")
    for (j = 0; j <= m; j++) { prev[j] = j }
    for (i = 1; i <= n; i++) {
      cur[0] = i
      for (j = 1; j <= m; j++) {
        c = prev[j - 1] + (r[i] != h[j]); if (prev[j] + 1 < c) c = prev[j] + 1
        if (cur[j - 1] + 1 < c) c = cur[j - 1] + 1; cur[j] = c
      }
      for (j = 0; j <= m; j++) prev[j] = cur[j]
    }
    print prev[m] }'
}
wer() { # word error rate of the hypothesis against the reference, in percent
  awk -v errors="$(edits "$1" "$2")" -v n="$(wc -w <<<"$1")" 'BEGIN { printf "%.1f", n ? 100 * errors / n : 0 }'
}
