// A loadable module that registers nothing.
extern "C" __attribute__((visibility("default"))) int kivtestEmptyModuleMarker() { return 42; }
