#pragma once

// libpulse maps a 64 MiB memory pool per connection, and on a PulseAudio server also the
// server's pools it is handed (three more of 64 MiB on PulseAudio 16), all in shared memory.
// Under an address-space cap (ulimit -v) below about 400 MB they do not fit, the connection fails
// and the server looks absent: a device list comes out empty on a machine that has devices.
// Under a cap the process's connections therefore go without shared memory and with a pool of
// 1 MiB, so they need a few megabytes; the audio of a recording then comes through the socket.
// Without a cap nothing changes.
//
// libpulse takes these settings from its client.conf only, so under a cap it is pointed
// (PULSE_CLIENTCONFIG) at a file in memory that includes the client.conf it would have read,
// with that file's .d folder, and then adds the two settings. The user's files stay as they are,
// and what they say (the server, the cookie) still holds.

namespace ostrel::platform::pulse {

// Called before the first context is made; only the first call does anything.
void fitConnectionsUnderAddressSpaceCap();

}  // namespace ostrel::platform::pulse
