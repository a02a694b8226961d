// One replaceable instance per platform concern. The real implementation is
// installed by default; a test installs a fake and restores the previous one.
#pragma once

namespace platform {

template <class Interface>
class Service {
public:
    static Interface& get() { return *current(); }
    // Installs `replacement` (or the real implementation for nullptr) and
    // returns what was installed before.
    static Interface* install(Interface* replacement)
    {
        Interface* before = current();
        current() = replacement ? replacement : &Interface::real();
        return before;
    }

private:
    static Interface*& current()
    {
        static Interface* instance = &Interface::real();
        return instance;
    }
};

// RAII installation for tests and tools.
template <class Interface>
class ScopedService {
public:
    explicit ScopedService(Interface& replacement) : before_(Service<Interface>::install(&replacement)) {}
    ~ScopedService() { Service<Interface>::install(before_); }
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;
    Interface& previous() const { return *before_; }

private:
    Interface* before_;
};

} // namespace platform
