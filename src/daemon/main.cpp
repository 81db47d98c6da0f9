#include "daemon/zekd.h"

int main(int argc, char** argv, char** envp) { zekd_main(argc, argv, envp); }
