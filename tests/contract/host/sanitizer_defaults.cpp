// The GTK halves map GTK and WebKitGTK into this program. Fontconfig (through the font cache of GTK's
// text layout) and JavaScriptCore keep process-wide caches until exit that they never free; the leak
// checker is told to ignore allocations made directly by those two libraries and nothing else.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-6.0.so\n";
}
