// KeyringSession: a test program's own Secret Service. gnome-keyring runs, unlocked, inside a
// private D-Bus session that the program starts for itself and joins, with a fresh HOME and
// XDG_RUNTIME_DIR under a temporary folder that goes when the program ends.
//
//   const auto* const session = testing::AddGlobalTestEnvironment(new KeyringSession);
//
// A process keeps its first bus connection, so a program uses one such session for all its tests.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/types.h>

namespace vexmoor::gui::test {

class KeyringSession : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The HOME the session set.
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    // The session's bus address, for programs started from the test.
    [[nodiscard]] const std::string& bus_address() const { return bus_address_; }

    // A hung key store: the keyring stopped (SIGSTOP) until this is dropped.
    class Stopped {
    public:
        explicit Stopped(pid_t keyring);
        Stopped(const Stopped&) = delete;
        Stopped& operator=(const Stopped&) = delete;
        ~Stopped();

    private:
        pid_t keyring_;
    };
    [[nodiscard]] Stopped stop_keyring() const { return Stopped(keyring_); }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    pid_t session_ = -1;
    pid_t keyring_ = -1;
    std::string bus_address_;
    int hold_ = -1;
};

} // namespace vexmoor::gui::test
