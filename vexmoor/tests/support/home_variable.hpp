// HOME set, changed or removed for one test, and put back as it was afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace vexmoor::test {

class HomeVariable {
public:
    HomeVariable()
    {
        if (const char* old = std::getenv("HOME"))
            old_ = old;
    }
    HomeVariable(const HomeVariable&) = delete;
    HomeVariable& operator=(const HomeVariable&) = delete;
    ~HomeVariable()
    {
        if (old_)
            ::setenv("HOME", old_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    void set(const std::string& value) { ::setenv("HOME", value.c_str(), 1); }
    void unset() { ::unsetenv("HOME"); }

private:
    std::optional<std::string> old_;
};

} // namespace vexmoor::test
