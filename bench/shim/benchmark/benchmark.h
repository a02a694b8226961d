// The part of Google Benchmark's interface that the benchmarks use, for the
// Windows build, for which no Google Benchmark is packaged. It runs each
// benchmark for --benchmark_repetitions repetitions of at least
// --benchmark_min_time seconds and prints the median of each as Google
// Benchmark's JSON aggregates (--benchmark_format=json) or as a table, so
// that one summary script reads both builds' results. With
// --benchmark_enable_random_interleaving=true the repetitions of all
// benchmarks take turns, so that a slow spell of a shared machine falls on
// every competitor alike.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace benchmark {

// The empty asm statement claims to read the value, from a register or from memory, so the
// compiler has to compute it even when the benchmark drops the result. It emits no instruction of
// its own.
template <class T>
inline void DoNotOptimize(T const& value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}
// Tells the compiler that memory may have been read and changed here, so pending stores must be
// carried out before this point.
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

enum TimeUnit { kNanosecond, kMicrosecond, kMillisecond, kSecond };

class State {
public:
    explicit State(std::int64_t iterations, std::vector<std::int64_t> args = {}) : max_(iterations), args_(std::move(args)) {}
    // An index past the given arguments yields 0. Arg() stores one value per run, so range(0) is
    // the one that carries it.
    std::int64_t range(std::size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }

    struct iterator {
        State* s;
        std::int64_t left;
        // Ignores its operand and tests the countdown instead, which lets the final test of the
        // loop stop the clock. With 3 iterations it answers true three times, and the fourth call
        // records the time. A loop left early by break or return never gets there, and seconds
        // stays 0.
        bool operator!=(const iterator&) const
        {
            if (left > 0)
                return true;
            s->stop();
            return false;
        }
        void operator++() { --left; }
        // User-written members keep `for (auto _ : state)` free of
        // unused-variable warnings, as the real library's type does.
        struct value_t {
            value_t() {}
            ~value_t() {}
        };
        value_t operator*() const { return {}; }
    };
    iterator begin()
    {
        start_ = std::chrono::steady_clock::now();
        // An error set before the loop makes the count 0, so the body is skipped. One set inside
        // the loop doesn't end it; the benchmark has to break out itself.
        return {this, error_.empty() ? max_ : 0};
    }
    iterator end() { return {this, 0}; }

    std::int64_t iterations() const { return max_; }
    // Takes the total of the whole run, not of one iteration, because repetition() divides it by
    // the time of all iterations.
    void SetBytesProcessed(std::int64_t bytes) { bytes_ = bytes; }
    void SkipWithError(const char* message) { error_ = message; }
    void SetLabel(const std::string& label) { label_ = label; }

    // Kept for the sources' sake; the stand-in prints only time and bytes.
    std::map<std::string, double> counters;
    double seconds = 0;
    std::int64_t bytes_ = 0;
    std::string error_;
    std::string label_;

private:
    void stop() { seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
    std::int64_t max_;
    std::vector<std::int64_t> args_;
    std::chrono::steady_clock::time_point start_;
};

namespace detail {

struct entry_t {
    std::string name;
    std::function<void(State&)> fn;
    std::vector<std::int64_t> args;
};
// A function-local static is built on first use, so BENCHMARK lines in any source file can
// register during static initialisation, whatever order the files are initialised in.
inline std::vector<entry_t>& registry()
{
    static std::vector<entry_t> all;
    return all;
}
struct options_t {
    int repetitions = 1;
    double min_time = 0.5;
    bool json = false;
    bool interleave = false;
    std::string filter = ".";
};
inline options_t& options()
{
    static options_t o;
    return o;
}

inline std::string json_text(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace detail

// BENCHMARK(fn)->Arg(a)->Arg(b): one run per argument, named "fn/a".
class Benchmark {
public:
    Benchmark(const char* name, void (*fn)(State&)) : name_(name), fn_(fn) {}
    Benchmark* Arg(std::int64_t a)
    {
        // The first argument replaces the plain entry that registered() added, which must still be
        // the last one, so Arg() has to follow directly on the registration. Arg(64) then Arg(256)
        // on "f" turns "f" into "f/64" and "f/256".
        if (!args_)
            detail::registry().pop_back();
        args_ = true;
        detail::registry().push_back({name_ + "/" + std::to_string(a), fn_, {a}});
        return this;
    }
    Benchmark* Unit(TimeUnit) { return this; }
    Benchmark* registered()
    {
        detail::registry().push_back({name_, fn_, {}});
        return this;
    }

private:
    std::string name_;
    void (*fn_)(State&);
    bool args_ = false;
};

inline Benchmark* make_benchmark(const char* name, void (*fn)(State&))
{
    // A deque keeps its elements in place as it grows, so the pointers handed out earlier stay
    // valid.
    static std::deque<Benchmark> all;
    all.emplace_back(name, fn);
    return all.back().registered();
}

#define BENCHMARK_SHIM_CAT2(a, b) a##b
#define BENCHMARK_SHIM_CAT(a, b) BENCHMARK_SHIM_CAT2(a, b)
#define BENCHMARK(fn) \
    static ::benchmark::Benchmark* BENCHMARK_SHIM_CAT(benchmark_shim_, __LINE__) = \
        ::benchmark::make_benchmark(#fn, fn)
#define BENCHMARK_MAIN() \
    int main(int argc, char** argv) \
    { \
        ::benchmark::Initialize(&argc, argv); \
        ::benchmark::RunSpecifiedBenchmarks(); \
        return 0; \
    }

// The callable and its arguments are copied into the entry, which therefore doesn't depend on the
// caller's variables. The null result means no Arg() can be chained here.
template <class Fn, class... Args>
inline void* RegisterBenchmark(const char* name, Fn&& fn, Args&&... args)
{
    detail::registry().push_back(
        {name, [fn, args...](State& st) mutable { fn(st, args...); }, {}});
    return nullptr;
}

// Must run before RunSpecifiedBenchmarks(), which reads these options. Unknown arguments are
// passed over, and argc and argv stay as they were.
inline void Initialize(int* argc, char** argv)
{
    auto& o = detail::options();
    for (int i = 1; i < *argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* key) -> const char* {
            std::size_t n = std::strlen(key);
            return a.compare(0, n, key) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--benchmark_repetitions="))
            o.repetitions = std::max(1, std::atoi(v));
        else if (const char* v = value("--benchmark_min_time="))
            o.min_time = std::atof(v);
        else if (const char* v = value("--benchmark_filter="))
            o.filter = v;
        else if (const char* v = value("--benchmark_format="))
            o.json = std::string(v) == "json";
        else if (const char* v = value("--benchmark_enable_random_interleaving="))
            o.interleave = std::string(v) == "true";
    }
}

namespace detail {

struct result_t {
    std::vector<double> ns, rate;
    std::string error, label;
};

// One repetition: grow the iteration count until one run lasts the minimum time.
inline void repetition(const entry_t& e, result_t& r)
{
    std::int64_t n = 1;
    for (;;) {
        // Each attempt gets a new State and calls the whole function again, so any setup before
        // its loop is repeated too.
        State st(n, e.args);
        e.fn(st);
        if (!st.error_.empty()) {
            r.error = st.error_;
            return;
        }
        // The cap of 2^40 iterations ends the growth for a function whose measured time never
        // reaches the minimum.
        if (st.seconds >= options().min_time || n >= (std::int64_t(1) << 40)) {
            r.ns.push_back(st.seconds * 1e9 / double(n));
            r.rate.push_back(double(st.bytes_) / st.seconds);
            r.label = st.label_;
            return;
        }
        // Aims 40% past the minimum so that the next attempt is likely to suffice, but grows at
        // most tenfold. With a minimum of 0.5 s, 100 iterations in 0.25 s give a factor of 2.8 and
        // about 280 next.
        double grow = st.seconds > 0 ? options().min_time * 1.4 / st.seconds : 10;
        // Truncation could stall a small count: 1 times 1.5 is 1 again. Taking at least n + 1
        // keeps it moving.
        n = std::max<std::int64_t>(n + 1, static_cast<std::int64_t>(double(n) * std::min(grow, 10.0)));
    }
}

// Sorts its own copy. An even count averages the middle two, so 1, 2, 3, 4 give 2.5; no samples,
// as after an error in the first repetition, give 0.
inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

inline void report(const entry_t& e, const result_t& r, bool& first)
{
    const options_t& o = options();
    if (o.json) {
        // The separator goes before every object but the first, since JSON allows no trailing
        // comma. The last three strings together form the error fields, and are all empty without
        // an error.
        std::printf("%s    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
                    "\"aggregate_name\": \"median\", \"repetitions\": %d, \"real_time\": %.3f, \"time_unit\": \"ns\", "
                    "\"bytes_per_second\": %.1f, \"label\": \"%s\"%s%s%s}",
                    first ? "" : ",\n", json_text(e.name).c_str(), json_text(e.name).c_str(), o.repetitions,
                    median(r.ns), median(r.rate), json_text(r.label).c_str(),
                    r.error.empty() ? "" : ", \"error_occurred\": true, \"error_message\": \"", json_text(r.error).c_str(),
                    r.error.empty() ? "" : "\"");
        first = false;
    } else if (!r.error.empty()) {
        std::printf("%-50s ERROR: %s\n", e.name.c_str(), r.error.c_str());
    } else {
        std::printf("%-50s %12.0f ns %10.1f MB/s %s\n", e.name.c_str(), median(r.ns), median(r.rate) / 1e6, r.label.c_str());
    }
    std::fflush(stdout);
}

} // namespace detail

inline void RunSpecifiedBenchmarks()
{
    auto& o = detail::options();
    // The pattern may match anywhere in the name, so "f/64" also selects "f/640"; anchor it with $
    // to prevent that. A malformed pattern throws std::regex_error.
    std::regex filter(o.filter);
    // Points into the registry's vector, so no benchmark may be registered while these run: growth
    // could move the entries.
    std::vector<const detail::entry_t*> chosen;
    for (auto& e : detail::registry())
        if (std::regex_search(e.name, filter))
            chosen.push_back(&e);
    std::vector<detail::result_t> results(chosen.size());
    bool first = true;
    if (o.json)
        std::printf("{\n  \"context\": {\"library\": \"bench shim\"},\n  \"benchmarks\": [\n");
    // Each round runs every chosen benchmark once, in registration order, leaving out those that
    // have failed. Reports wait until all rounds are done, whereas the other branch prints each
    // benchmark as it finishes.
    if (o.interleave) {
        for (int rep = 0; rep < o.repetitions; ++rep)
            for (std::size_t i = 0; i < chosen.size(); ++i)
                if (results[i].error.empty())
                    detail::repetition(*chosen[i], results[i]);
        for (std::size_t i = 0; i < chosen.size(); ++i)
            detail::report(*chosen[i], results[i], first);
    } else {
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            for (int rep = 0; rep < o.repetitions && results[i].error.empty(); ++rep)
                detail::repetition(*chosen[i], results[i]);
            detail::report(*chosen[i], results[i], first);
        }
    }
    if (o.json)
        std::printf("\n  ]\n}\n");
}

inline void Shutdown() {}

} // namespace benchmark
