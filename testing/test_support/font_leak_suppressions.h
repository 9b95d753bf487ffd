// Test support: Fontconfig, Pango and Cairo keep their caches until the process ends;
// LeakSanitizer would report them as leaks of every test that measures or renders text.
#pragma once

extern "C" __attribute__((used)) inline const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n";
}
