/* zeksink: a test message centre and mail server for zekd's outgoing
 * connectors. */
#include "tools/zeksink/zeksink.h"

int main(int argc, char** argv) { return sink_main(argc, argv); }
