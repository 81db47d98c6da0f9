// A stand-in EEI server program for the channel tests, NNG only. Started
// as the server starts its program: argv[1] the address, argv[2] the
// "script", which here is a folder steering it and receiving its records:
//   in:  mode ("exit" at once, "silent" never speaks, "notalive" introduces
//        itself with first.cbor, "stray" sends stray.cbor right after its
//        ALIVE), alive.cbor, answer.cbor, delay_ms before each answer;
//   out: argv.<pid> (one argument a line), env.<pid> (the number of
//        environment entries), got.<pid>.<n>.cbor (each message received),
//        stray.<pid> once the stray message went.
// It ends at EXIT (cmd 2), answers nothing to HELLO_WORLD and CALL_RESP,
// and answers every other message with answer.cbor.
#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string dir;

std::string slurp(const std::string& name)
{
    std::ifstream in(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& name, const std::string& bytes)
{
    std::string path = dir + "/" + name;
    {
        std::ofstream out(path + ".tmp", std::ios::binary);
        out << bytes;
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
}

void send(nng_socket s, const std::string& bytes)
{
    nng_send(s, const_cast<char*>(bytes.data()), bytes.size(), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    dir = argv[2];
    std::string pid = std::to_string(getpid());
    std::string args;
    for (int i = 0; i < argc; i++)
        args += std::string(argv[i]) + "\n";
    put("argv." + pid, args);
    int entries = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; e++)
        entries++;
    put("env." + pid, std::to_string(entries));
    std::string mode = slurp("mode");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' '))
        mode.pop_back();
    if (mode == "exit")
        return 0;
    nng_socket s;
    if (nng_pair0_open(&s) != 0 || nng_dial(s, argv[1], nullptr, 0) != 0)
        return 3;
    if (mode == "silent")
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    send(s, slurp(mode == "notalive" ? "first.cbor" : "alive.cbor"));
    if (mode == "stray") {
        send(s, slurp("stray.cbor"));
        put("stray." + pid, "");
    }
    for (int n = 1;; n++) {
        char* buf = nullptr;
        size_t len = 0;
        if (nng_recv(s, &buf, &len, NNG_FLAG_ALLOC) != 0)
            return 4;
        std::string got(buf, len);
        nng_free(buf, len);
        put("got." + pid + "." + std::to_string(n) + ".cbor", got);
        int cmd = got.size() > 5 && got.compare(1, 4, "\x63" "cmd") == 0 ? static_cast<unsigned char>(got[5]) : 0;
        if (cmd == 2)
            return 0;
        if (cmd == 3 || cmd == 5)
            continue;
        std::string delay = slurp("delay_ms");
        if (!delay.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
        send(s, slurp("answer.cbor"));
    }
}
