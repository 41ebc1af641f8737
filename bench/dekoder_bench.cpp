// Decoding a full history answer (10,000 records, the query's limit), beside
// the bare JsonCpp parse and member walk of the same document. The service's
// console goes to /dev/null; the figures and their ratio go to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>

#include "knihovny/jsonfce.h"
#include "notifier/intake/intake.h"
#include "notifier/tervana.h"

namespace {

const int POCET = 10000;

std::string dokument() {
    std::string d = "{\"d\":[";
    char buf[400];
    for (int i = 0; i < POCET; i++) {
        snprintf(buf, sizeof buf,
                 "%s{\"id\":%d,\"cell\":{\"acktm\":[0,0],\"ackv\":0,\"atm\":[%d,%d],\"av\":%d.25,"
                 "\"dtm\":[0,0],\"dv\":0,\"stat\":1,\"user\":\"operator\"}}",
                 i ? "," : "", 100 + i % 50, 1765890000 + i, (i * 37) % 1000000, i);
        d += buf;
    }
    return d + "]}";
}

void definice() {
    for (int id = 100; id < 150; id++) {
        _alarm_def def;
        def.id = id;
        def.severity = 2;
        def.area = "Pump station " + std::to_string(id);
        def.message = "High water level";
        def.device = "Level sensor";
        def.email = true;
        def.smsact = true;
        alarm_def_map[id] = def;
    }
}

void BM_BareParseAndWalk(benchmark::State& state) {
    const std::string doc = dokument();
    for (auto _ : state) {
        Json::Value root;
        std::string chyby;
        json_nacti(doc, root, chyby);
        const Json::Value& d = root["d"];
        double soucet = 0;
        for (Json::ArrayIndex i = 0; i < d.size(); i++) {
            const Json::Value& cell = d[i]["cell"];
            soucet += d[i]["id"].asInt() + cell["acktm"][0].asInt64() + cell["acktm"][1].asInt64() +
                      cell["ackv"].asDouble() + cell["atm"][0].asInt64() + cell["atm"][1].asInt64() +
                      cell["av"].asDouble() + cell["dtm"][0].asInt64() + cell["dtm"][1].asInt64() +
                      cell["dv"].asDouble() + cell["stat"].asInt() + cell["user"].asString().size();
        }
        benchmark::DoNotOptimize(soucet);
    }
}
BENCHMARK(BM_BareParseAndWalk)->Unit(benchmark::kMillisecond);

void BM_JsonParseAndRoute(benchmark::State& state) {
    const std::string doc = dokument();
    definice();
    for (auto _ : state) {
        last_timestamp = 0;
        last_timestamp_ms = 0;
        json_parse(doc);
        state.PauseTiming();
        fronta_mail.clear();
        fronta_sms.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JsonParseAndRoute)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per benchmark so main can print the ratio.
class Zaznam : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> casy;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) casy[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // The decoder writes every line it would write in service; send them to
    // /dev/null and report on standard error.
    fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);

    benchmark::Initialize(&argc, argv);
    Zaznam reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double holy = reporter.casy["BM_BareParseAndWalk"];
    double plny = reporter.casy["BM_JsonParseAndRoute"];
    if (holy > 0 && plny > 0) {
        fprintf(stderr, "bare parse and walk:    %.2f ms\n", holy);
        fprintf(stderr, "decode and routing:     %.2f ms\n", plny);
        fprintf(stderr, "ratio: %.2f (goal: at most 1.50)\n", plny / holy);
    }
    benchmark::Shutdown();
    return 0;
}
