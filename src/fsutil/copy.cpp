// Threaded file copy: the worker copies, the calling thread waits and passes
// progress to the callback, which can hold the copy or stop it.
#include "fsutil/fsutil.h"
#include "fsutil/scan.h"

#include "platform/interrupts.h"
#include "platform/platform.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace fsutil {
namespace {

enum phase_t : std::uint32_t { phase_running = 0, phase_committing = 1, phase_abandoned = 2 };

constexpr std::uint32_t buffer_size = 65536;

// What the copy worker receives. The words it points at and the strings it
// names live in a block that the worker owns together with the caller, so a
// worker that is abandoned never touches freed memory.
struct copy_worker_job_t {
    std::atomic<std::uint32_t>* pause_word = nullptr;
    std::atomic<std::uint32_t>* cancel_word = nullptr;
    const char* source = "";
    const char* destination = "";
    platform::Event* event = nullptr;
    std::atomic<std::uint32_t> source_size{0}; // set by the worker
    std::atomic<std::uint32_t> bytes_copied{0};
    std::atomic<std::uint32_t>* stop_before_start = nullptr;
    std::atomic<std::uint32_t> stalled{0};
    // Whether the source could be opened (its size is known).
    std::atomic<std::uint32_t> source_opened{0};
    // Running, committing (moving the finished copy into place) or
    // abandoned: whichever side changes it from running first wins.
    std::atomic<std::uint32_t> phase{0};
};

// Everything one call shares with its worker.
struct copy_call_t {
    std::string source;
    std::string destination;
    platform::event_ptr event = platform::create_event();
    copy_progress_t record;
    copy_worker_job_t job;
};

bool stopping(const copy_worker_job_t& job)
{
    return job.cancel_word->load() == 1 || job.phase.load() == phase_abandoned;
}

// The worker's function: copies job->source to job->destination through a
// scratch file beside the destination, which replaces the destination only
// when the whole file was copied. 1 when it did, else 0 (the destination
// then stays as it was).
std::uint32_t copy_worker(void* arg)
{
    auto& job = *static_cast<copy_worker_job_t*>(arg);
    auto& files = platform::files();
    // The scratch file beside the destination is renamed or gone before an
    // interrupt ends the program.
    platform::interrupts_held_t held;

    platform::file_ptr src = files.open(job.source, platform::access_read, platform::share_read, platform::open_existing);
    if (src) {
        std::int64_t size = src->size();
        job.source_size.store(size < 0 ? 0 : static_cast<std::uint32_t>(size));
        job.source_opened.store(1);
    }

    // The destination is held, shared with nobody, while the copy runs, so
    // a file in use fails here as it would if it were written directly; the
    // bytes go to a scratch file beside it.
    std::uint32_t dest_attributes = files.get_attributes(job.destination);
    bool dest_exists = dest_attributes != platform::invalid_attributes;
    bool cleared_readonly = false;
    platform::file_ptr dest_hold;
    if (dest_exists) {
        dest_hold = files.open(job.destination, platform::access_write, platform::share_none, platform::open_existing);
        if (!dest_hold && (dest_attributes & platform::attr_readonly) &&
            files.set_attributes(job.destination, dest_attributes & ~platform::attr_readonly)) {
            cleared_readonly = true;
            dest_hold = files.open(job.destination, platform::access_write, platform::share_none,
                                   platform::open_existing);
        }
    }
    std::optional<std::string> scratch;
    platform::file_ptr out;
    // The bytes go to the destination's work file, so that what a killed
    // copy left is removed when the same destination is next written.
    if (!dest_exists || dest_hold)
        scratch = create_work_file(job.destination, &out);

    std::uint32_t result = 0;
    std::vector<char> buffer;
    if (job.stop_before_start->load() == 0 && src && out) {
        try {
            buffer.resize(buffer_size);
            result = 1;
        } catch (const std::bad_alloc&) {
            result = 0;
        }
    }
    std::uint32_t size = job.source_size.load();
    while (result == 1 && job.bytes_copied.load() < size) {
        while (job.pause_word->load() == 1) {
            if (stopping(job)) {
                result = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (result == 0 || stopping(job)) {
            result = 0;
            break;
        }
        std::uint32_t got = 0;
        if (!src->read(buffer.data(), buffer_size, got) || got == 0) {
            result = 0; // the source ended early
            break;
        }
        std::uint32_t written = 0;
        std::uint32_t idle = 0; // zero-progress writes in a row
        while (written < got) {
            if (stopping(job))
                break;
            std::uint32_t put = 0;
            bool wrote = out->write(buffer.data() + written, got - written, put);
            if (put > got - written)
                put = got - written;
            written += put;
            job.bytes_copied.fetch_add(put);
            // A write the system refuses (a full disk, a quota, a failing
            // device) ends the copy: another try lands where the refused one
            // left the file pointer, and a disk that stays full would hold
            // the copy for ever. One that is accepted but takes nothing is
            // retried for a second, with the callback told it is stalled.
            if (!wrote || (put == 0 && ++idle > 100)) {
                job.stalled.store(0);
                job.event->set();
                result = 0;
                break;
            }
            if (put)
                idle = 0;
            job.stalled.store(put == 0 && written < got ? 1 : 0);
            job.event->set();
            if (put == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (result == 1) {
        platform::file_time_t t = 0;
        if (src->get_times(nullptr, nullptr, &t))
            out->set_times(nullptr, nullptr, &t);
    }
    out.reset();
    src.reset();
    buffer = {};
    dest_hold.reset();

    if (result == 1) {
        std::uint32_t expected = phase_running;
        result = job.phase.compare_exchange_strong(expected, phase_committing) &&
                         files.move_file(*scratch, job.destination, true)
                     ? 1
                     : 0;
    }
    if (result == 0) {
        if (scratch)
            files.delete_file(*scratch);
        if (cleared_readonly)
            files.set_attributes(job.destination, dest_attributes);
    }
    return result;
}

} // namespace

std::uint32_t copy_file_threaded(std::string_view source, std::string_view destination, copy_callback_t callback,
                                 void* user, bool perform, const std::uint32_t* known_size)
{
    std::uint32_t unit = drive_cluster_size(destination);
    auto call = std::make_shared<copy_call_t>();
    call->source.assign(source);
    call->destination.assign(destination);
    copy_progress_t& record = call->record;
    copy_worker_job_t& job = call->job;
    record.source = call->source.c_str();
    record.destination = call->destination.c_str();
    record.event = call->event.get();
    job.pause_word = &record.pause_word;
    job.cancel_word = &record.cancel_word;
    job.stop_before_start = &record.stop_before_start;
    job.source = record.source;
    job.destination = record.destination;
    job.event = record.event;

    if (!perform) {
        if (!callback)
            return 1;
        std::uint32_t size = known_size ? *known_size : file_size(source);
        record.bytes = disk_usage(size, unit);
        record.done = 1;
        callback(record, user);
        return 1;
    }

    platform::worker_ptr worker = platform::start_worker(copy_worker, &job, call);
    bool abandoned = false;
    if (worker) {
        while (!worker->ended()) {
            if (worker->wait(record.event) != platform::wait_event)
                continue;
            record.event->reset();
            record.bytes = job.bytes_copied.load();
            record.stalled = static_cast<std::uint8_t>(job.stalled.load());
            std::uint32_t answer = 1;
            if (callback)
                answer = callback(record, user);
            else if (record.stalled)
                record.cancel_word.store(1); // nobody to decide: a write that makes no progress ends the copy
            if ((answer & 0xFF) == 0) {
                // Stop: the worker sees it at its next test and never moves
                // its copy into place; it gets 1000 ms to end, then nothing
                // waits for it any more (it owns `call`).
                std::uint32_t expected = phase_running;
                if (job.phase.compare_exchange_strong(expected, phase_abandoned)) {
                    abandoned = true;
                    if (worker->wait(nullptr, 1000) == platform::wait_timeout)
                        worker->abandon();
                } else {
                    worker->wait(nullptr); // already moving the finished copy into place
                }
                break;
            }
            record.pause_word.store(0);
        }
    }

    record.done = 1;
    record.bytes = job.source_opened.load() ? disk_usage(job.source_size.load(), unit) : 0;
    if (callback)
        callback(record, user);
    std::uint32_t code = 0;
    if (!worker || abandoned || !worker->exit_code(code))
        code = 0;
    return code;
}

} // namespace fsutil
