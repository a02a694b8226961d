// A fake patching pass through the real terminal user interface: the status
// block, the progress output, and Ctrl-C answered by the Cancel question in
// the main thread's pump while a worker sends 200 engine calls of 10 bytes
// (about 2 s) to the progress callback. Without a Cancel text with
// "--no-cancel". Ends with a line "result: finished|aborted held_ms=N" on
// standard output (N: the longest time one event was held) and exit code 1
// when the job finished, 0 when it was aborted.
#include "sample_texts.h"
#include "ui/ui.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

namespace {

constexpr std::uint32_t steps = 200;
constexpr std::uint32_t step_bytes = 10;

struct job_t {
    std::atomic<bool> pumping{false};
    std::atomic<bool> ended{false};
    bool aborted = false;
    long long held_ms = 0;
};

bool job_ended(void* p)
{
    auto* job = static_cast<job_t*>(p);
    job->pumping.store(true); // the pump runs, Ctrl-C is its own now
    return job->ended.load();
}

} // namespace

int main(int argc, char** argv)
{
    bool no_cancel = argc > 1 && std::strcmp(argv[1], "--no-cancel") == 0;
    platform::job_flags_t flags;
    ui::status_texts_t texts = ui_test::sample_texts();
    if (no_cancel)
        texts.cancel = nullptr;
    platform::status_view_t view = ui::make_status_view(texts, &flags);

    ui::progress_context_t run{&flags, nullptr, "Cannot write %s.", "Damaged: %s", "Patch aborted", "", false, ""};
    run.status_dialog = platform::ui().create_status_dialog(nullptr, view);

    std::uint32_t error = 0;
    install::install_context_t* context = install::install_create(nullptr, &error);
    if (!context) {
        std::cerr << "no install context: " << error << '\n';
        return 2;
    }
    install::install_set_option(context, install::option_perform, 1);
    flags.grand_total.store(steps * step_bytes);
    flags.last_percent.store(-1);
    flags.patching.store(1);

    job_t job;
    std::thread worker([&] {
        while (!job.pumping.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ui::patch_t data{0, 0, &run, {}};
        std::atomic<std::uint32_t> cancel{0}, pause{0};
        auto send = [&](std::uint32_t bytes, bool closing) {
            install::install_event_t e;
            e.context = context;
            e.bytes = bytes;
            e.closing = closing ? 1 : 0;
            e.cancel_flag = &cancel;
            e.pause_flag = &pause;
            auto start = std::chrono::steady_clock::now();
            std::uint32_t answer = ui::progress_callback(&e, &data);
            auto held = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            job.held_ms = std::max<long long>(job.held_ms, held.count());
            return answer;
        };
        try {
            for (std::uint32_t i = 0; i < steps; ++i) {
                std::uint32_t go_on = send(step_bytes / 2, false);
                if (go_on == 0)
                    cancel.store(0); // the engine ends the call; its closing event throws
                send(step_bytes, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (ui::patch_t*) {
            job.aborted = true;
        }
        job.ended.store(true);
    });
    platform::ui().pump_until(job_ended, &job, &view);
    worker.join();
    install::install_close(context);
    platform::ui().destroy_window(run.status_dialog);
    std::cout << "result: " << (job.aborted ? "aborted" : "finished") << " held_ms=" << job.held_ms << std::endl;
    return job.aborted ? 0 : 1;
}
