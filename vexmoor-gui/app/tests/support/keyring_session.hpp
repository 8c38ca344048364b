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
#include <sys/types.h>

namespace vexmoor::gui::test {

class KeyringSession : public testing::Environment {
public:
    void SetUp() override;
    void TearDown() override;

    // The HOME the session set.
    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path root_;
    std::filesystem::path home_;
    pid_t session_ = -1;
    int hold_ = -1;
};

} // namespace vexmoor::gui::test
