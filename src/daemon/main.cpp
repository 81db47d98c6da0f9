// The server program: each layer plugs its parts into the layers below it,
// in layer order, before the server starts (daemon/run.h).
#include "daemon/layers.h"
#include "daemon/zekd.h"

int main(int argc, char** argv, char** envp)
{
    zekd_install_layers();
    zekd_main(argc, argv, envp);
}
