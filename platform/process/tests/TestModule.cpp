// A module the process tests load by path.
extern "C" __attribute__((visibility("default"))) int quorvelTestModuleAnswer(int x) { return x * 2 + 1; }
