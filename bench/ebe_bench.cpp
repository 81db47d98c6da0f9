// Messages per second through EBE connectors: one and four instances,
// each with its own fork worker of the fork helper, run a script that
// reads its input and exits 0, as an instance runs a message's job. The
// helper's resident memory is reported with each run. The helper is
// forked before the benchmark library starts any thread, as zekd forks it
// before its own.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchworld.h"
#include "connector/connectorchild.h"
#include "extension/ebe/ebe.h"

namespace {

connector_t* connector = nullptr;
std::string program;

/* The resident memory of a process in KiB, from /proc. */
long rss_kib(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld", &kib) == 1)
            break;
    if (f != nullptr)
        std::fclose(f);
    return kib;
}

void BM_EbeJobs(benchmark::State& state)
{
    connectorchild_t* cc = connectorchild_create(connector, state.thread_index());
    ebe_instance_t ei;
    ebe_instance_init(&ei);
    vbuf_t* job = vbuf_createbuf("1\t1000\n25\t1\n2\t4612345\n8\t4670000001\n16\t68656C6C6F\n");
    int failures = 0;
    for (auto _ : state) {
        int status = 0;
        if (ebe_run(&ei, cc, program.c_str(), job, &status) != EBE_RUN_DONE || ebe_exit_code(status) != 0)
            failures++;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = failures;
    if (state.thread_index() == 0)
        state.counters["helper_rss_kib"] = static_cast<double>(rss_kib(ebehelper_pid()));
    vbuf_destroy(job);
    ebe_instance_release(&ei);
    connectorchild_destroy(cc);
}
BENCHMARK(BM_EbeJobs)->Threads(1)->Threads(4)->UseRealTime();

/* The same script forked and waited for by the benchmark itself, without
 * the helper: what the program alone costs on this machine. */
void BM_ScriptAlone(benchmark::State& state)
{
    for (auto _ : state) {
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScriptAlone)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    zekbench::init_runtime();
    char dir[] = "/tmp/zek-ebe-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    program = std::string(dir) + "/deliver.sh";
    FILE* f = std::fopen(program.c_str(), "w");
    if (f == nullptr)
        return 1;
    std::fputs("#!/bin/sh\ncat >/dev/null\nexit 0\n", f);
    std::fclose(f);
    ::chmod(program.c_str(), 0755);
    connector = connector_create("ebe");
    connector->protocol = PROTOCOL_EBE;
    ebehelper_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    ebehelper_shutdown();
    connector_free(connector);
    ::unlink(program.c_str());
    ::rmdir(dir);
    return 0;
}
