// Decoding a full history answer (10,000 records, the query's limit), beside
// the bare JsonCpp parse and member walk of the same document; and the same
// answer with a 10 s overlap in front of it, beside the answer without. The service's
// console goes to /dev/null; the figures and their ratio go to standard error.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <vector>

#include "knihovny/generalfce.h"
#include "knihovny/jsonfce.h"
#include "notifier/health/health.h"
#include "notifier/intake/intake.h"
#include "notifier/journal/journal.h"
#include "notifier/tervana.h"
#include "tests/test_services.h"

namespace {

// The service's objects for the decoder: its journal stays off.
using BenchServices = TestServices;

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
    BenchServices sluzby;
    History historie;
    for (auto _ : state) {
        last_timestamp = 0;
        last_timestamp_ms = 0;
        json_parse(sluzby.services, historie, doc);
        state.PauseTiming();
        fronta_mail.clear();
        fronta_sms.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JsonParseAndRoute)->Unit(benchmark::kMillisecond);

// The overlap's cost: the next answer at 100 events/s, once as it comes
// without an overlap (10,000 new records) and once with 10 s of overlap in
// front of it (the 1,000 records of the previous answer's last 10 s, routed
// then and recognised now).
const int64_t KROK_US = 10000;  // 100 events/s
const int POCET_PREKRYVU = 1000;

std::string zaznam_us(int i, int64_t t_us) {
    char buf[400];
    snprintf(buf, sizeof buf,
             "{\"id\":%d,\"cell\":{\"acktm\":[0,0],\"ackv\":0,\"atm\":[%lld,%lld],\"av\":%d.25,"
             "\"dtm\":[0,0],\"dv\":0,\"stat\":1,\"user\":\"operator\"}}",
             100 + i % 50, static_cast<long long>(t_us / 1000000), static_cast<long long>(t_us % 1000000), i);
    return buf;
}

struct Prekryv {
    int64_t zacatek_us = (static_cast<int64_t>(ted()) - 3600) * 1000000;
    std::vector<VidenaUdalost> videne;  // the overlap's records, routed by the previous answer
    std::string s_prekryvem, bez_prekryvu;
    Prekryv() {
        std::string nove;
        for (int i = 0; i < POCET; i++)
            nove += (i ? "," : "") + zaznam_us(i, zacatek_us + (POCET_PREKRYVU + i) * KROK_US);
        std::string stare;
        for (int i = 0; i < POCET_PREKRYVU; i++) {
            const int64_t t = zacatek_us + i * KROK_US;
            stare += zaznam_us(POCET + i, t) + ",";
            videne.push_back({100 + (POCET + i) % 50, 1, t / 1000000, t % 1000000});
        }
        s_prekryvem = "{\"d\":[" + stare + nove + "]}";
        bez_prekryvu = "{\"d\":[" + nove + "]}";
    }
    // The state after the previous answer: its last record is the cursor.
    void pred_odpovedi(History& historie) const {
        const int64_t kurzor = zacatek_us + (POCET_PREKRYVU - 1) * KROK_US;
        historie.videne.clear();
        history_start(historie, HistorySettings(), 0, 0);
        zapamatuj_udalosti(historie, videne);
        last_timestamp = kurzor / 1000000;
        last_timestamp_ms = kurzor % 1000000;
        fronta_mail.clear();
        fronta_sms.clear();
        wait_for_ack.clear();
    }
};

void odpoved(benchmark::State& state, bool s_prekryvem) {
    definice();
    const Prekryv p;
    const std::string& doc = s_prekryvem ? p.s_prekryvem : p.bez_prekryvu;
    BenchServices sluzby;
    History historie;
    for (auto _ : state) {
        state.PauseTiming();
        p.pred_odpovedi(historie);
        state.ResumeTiming();
        json_parse(sluzby.services, historie, doc);
    }
    if (fronta_mail.size() != static_cast<size_t>(POCET)) state.SkipWithError("not every new record was routed once");
}
void BM_AnswerWithoutOverlap(benchmark::State& state) { odpoved(state, false); }
void BM_AnswerWith10sOverlap(benchmark::State& state) { odpoved(state, true); }
BENCHMARK(BM_AnswerWithoutOverlap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnswerWith10sOverlap)->Unit(benchmark::kMillisecond);

// Silence matching: the same 10,000 records routed with no silence, with
// 1,000 active silences none of which matches them (alarm ids of their own
// and a group that lists none of the records' alarms), and with 1,000 of
// which ten hold alarms 100 to 104 (a tenth of the records, recorded
// `silenced` instead of queued).
void silences(Silences& ticha, int pocet, bool shodne) {
    const int64_t t = ted();
    std::map<int32_t, std::vector<int32_t>> skupiny;
    for (int32_t id = 100; id < 150; id++) skupiny[id] = {id % 5};
    ticha.set_groups(skupiny);
    for (int i = 0; i < pocet; i++) {
        Silence s;
        if (shodne && i < 10) s.alarms = {100 + i % 5};
        else if (i % 10 == 0) s.groups = {9};
        else s.alarms = {1000 + i};
        s.from = t - 100;
        s.until = t + 86400;
        s.source = "endpoint";
        ticha.add(s, t);
    }
}

void routing_with_silences(benchmark::State& state, int pocet, bool shodne) {
    const std::string doc = dokument();
    definice();
    BenchServices sluzby;
    silences(sluzby.silences, pocet, shodne);
    History historie;
    for (auto _ : state) {
        state.PauseTiming();
        last_timestamp = 0;
        last_timestamp_ms = 0;
        historie.videne.clear();
        historie.latest.clear();
        historie.useknuta = false;  // the answer is cut at the limit: each round starts afresh
        historie.dalsi_us = 0;
        fronta_mail.clear();
        fronta_sms.clear();
        wait_for_ack.clear();
        state.ResumeTiming();
        json_parse(sluzby.services, historie, doc);
    }
    const size_t cekano = shodne ? POCET - POCET / 10 : POCET;
    if (fronta_mail.size() != cekano) {
        fprintf(stderr, "queued %zu of %zu\n", fronta_mail.size(), cekano);
        state.SkipWithError("the silences did not hold what they match");
    }
}
void BM_RouteNoSilences(benchmark::State& state) { routing_with_silences(state, 0, false); }
void BM_Route1000Silences(benchmark::State& state) { routing_with_silences(state, 1000, false); }
void BM_Route1000SilencesSomeMatching(benchmark::State& state) { routing_with_silences(state, 1000, true); }
BENCHMARK(BM_RouteNoSilences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route1000Silences)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Route1000SilencesSomeMatching)->Unit(benchmark::kMillisecond);

// Keeps the mean real time per benchmark so main can print the ratio; with
// repetitions, their median, which the other programs on the machine move
// least.
class Zaznam : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> casy, cpu;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            std::string jmeno;
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1) jmeno = r.benchmark_name();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") jmeno = r.run_name.function_name;
            if (jmeno.empty()) continue;
            casy[jmeno] = r.GetAdjustedRealTime();
            cpu[jmeno] = r.GetAdjustedCPUTime();
        }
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
    double bez = reporter.casy["BM_AnswerWithoutOverlap"];
    double s = reporter.casy["BM_AnswerWith10sOverlap"];
    if (bez > 0 && s > 0) {
        fprintf(stderr, "answer without overlap: %.2f ms (baseline)\n", bez);
        fprintf(stderr, "answer with 10 s overlap at 100 events/s: %.2f ms\n", s);
        fprintf(stderr, "ratio: %.2f (goal: at most 1.10)\n", s / bez);
        // Other programs on a shared machine stretch the real times; the
        // processor time shows what the overlap itself costs.
        const double bez_cpu = reporter.cpu["BM_AnswerWithoutOverlap"], s_cpu = reporter.cpu["BM_AnswerWith10sOverlap"];
        fprintf(stderr, "processor time: %.2f ms (baseline) and %.2f ms, ratio %.2f\n", bez_cpu, s_cpu,
                s_cpu / bez_cpu);
    }
    benchmark::Shutdown();
    const double bez_ticha = reporter.casy["BM_RouteNoSilences"];
    const double ticha = reporter.casy["BM_Route1000Silences"];
    const double shodna = reporter.casy["BM_Route1000SilencesSomeMatching"];
    if (bez_ticha > 0 && ticha > 0 && shodna > 0) {
        fprintf(stderr, "routing, no silences:   %.2f ms (baseline)\n", bez_ticha);
        fprintf(stderr, "routing, 1,000 silences, none matching: %.2f ms, ratio %.2f (goal: at most 1.10)\n", ticha,
                ticha / bez_ticha);
        fprintf(stderr, "routing, 1,000 silences, a tenth of the records held: %.2f ms, ratio %.2f\n", shodna,
                shodna / bez_ticha);
        const double c0 = reporter.cpu["BM_RouteNoSilences"], c1 = reporter.cpu["BM_Route1000Silences"],
                     c2 = reporter.cpu["BM_Route1000SilencesSomeMatching"];
        fprintf(stderr, "processor time: %.2f ms (baseline), %.2f ms (ratio %.2f) and %.2f ms (ratio %.2f)\n", c0, c1,
                c1 / c0, c2, c2 / c0);
    }
    return 0;
}
