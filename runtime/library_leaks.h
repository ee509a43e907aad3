// Leak checking of programs (and test programs) that start the window
// system or the font configuration: both keep their state for the life of
// the process (the runtime starts them once and never shuts them down under
// running threads), which the leak checker would report at exit. Only
// allocations made inside those libraries are passed over. Include it in the
// one file of a program that holds its entry; it means nothing without the
// leak checker. The text is read by the leak checker itself, so it is plain.
#pragma once

extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libdbus-1.so\n"
         "leak:libX11.so\n";
}
