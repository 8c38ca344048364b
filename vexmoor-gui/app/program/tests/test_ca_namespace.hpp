// GnuTLS trusts the system bundle at its fixed path only, so a program that must trust the test CA
// runs in a mount namespace of its own where that path shows a bundle holding it. Verification
// stays on.
#pragma once

#include "tls_test_ca.hpp"
#include "x_session.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vexmoor::test {

inline const std::filesystem::path system_bundle = "/etc/ssl/certs/ca-certificates.crt";

// Whether this machine lets a test make a mount namespace.
inline bool mount_namespaces_allowed()
{
    return capture("unshare --mount -- true; echo rc=$?").find("rc=0") != std::string::npos;
}

// Writes the system's roots and the test CA to `dir`/bundle.pem and returns the command words that
// run what follows them with that bundle in the system bundle's place.
inline std::vector<std::string> trusting_the_test_ca(const std::filesystem::path& dir)
{
    const std::filesystem::path bundle = dir / "bundle.pem";
    std::ofstream(bundle) << (std::filesystem::exists(system_bundle) ? read_file(system_bundle) : "")
                          << TlsTestCa::get().ca_pem;
    return {
        "/usr/bin/unshare", "--mount", "--",
        "/bin/sh",          "-c",      "mount --bind \"$0\" " + system_bundle.string() + " && exec \"$@\"",
        bundle.string()};
}

} // namespace vexmoor::test
