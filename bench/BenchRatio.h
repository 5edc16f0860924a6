#pragma once
// A console reporter that also keeps every run's rate, so that a benchmark
// program can print its figures as ratios to the references it ran beside
// them. Use VORN_BENCH_MAIN_WITH_RATIOS(fn) in place of BENCHMARK_MAIN;
// fn(rates) prints the ratio lines.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;    // name -> items (or bytes) per second
    std::map<std::string, double> counters; // "name/counter" -> value
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // The function's name, without "/min_time:..." or "/iterations:...".
            std::string name = r.run_name.function_name;
            auto items = r.counters.find("items_per_second");
            auto bytes = r.counters.find("bytes_per_second");
            // Runs with arguments are also kept as "name/arg1/arg2".
            std::vector<std::string> keys = {name};
            if (!r.run_name.args.empty())
                keys.push_back(name + "/" + r.run_name.args);
            for (const std::string& key : keys) {
                if (items != r.counters.end())
                    rates[key] = items->second;
                else if (bytes != r.counters.end())
                    rates[key] = bytes->second;
                for (const auto& c : r.counters)
                    counters[key + "/" + c.first] = c.second;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline void PrintRatio(const char* what, double ours, double reference, const char* unit)
{
    printf("%-52s ours %12.1f  reference %12.1f %-8s ratio %.3f\n", what, ours, reference, unit,
           reference > 0 ? ours / reference : 0.0);
}

#define VORN_BENCH_MAIN_WITH_RATIOS(fn)                                                                                \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        benchmark::Initialize(&argc, argv);                                                                            \
        RatioReporter reporter;                                                                                        \
        benchmark::RunSpecifiedBenchmarks(&reporter);                                                                  \
        fn(reporter);                                                                                                  \
        return 0;                                                                                                      \
    }
