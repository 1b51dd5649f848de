// The information property list travels inside the executable, in a section of its own, as a Mac
// command-line tool carries it: a sandboxed tool needs its bundle identifier to name its container.
// Nothing refers to the section and it is not loaded at run time, so it is marked retained ("R")
// to survive --gc-sections and strip; tools read it from the file.
asm(".pushsection .info_plist,\"R\",@progbits\n"
    ".incbin \"" OSTREL_INFO_PLIST_PATH "\"\n"
    ".popsection\n");
