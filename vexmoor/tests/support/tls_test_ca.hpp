// Certificates for TLS tests, made once per test process with the openssl CLI in a temporary
// folder: a test CA and server certificates signed by it or by a CA nobody trusts.
#pragma once

#include <filesystem>
#include <string>

namespace vexmoor::test {

struct TlsTestCa {
    std::filesystem::path dir;
    std::string ca_pem; // what a client should trust
    // For 127.0.0.1, ::1 and localhost.
    std::filesystem::path server_cert, server_key;
    // For other.example only.
    std::filesystem::path wrong_name_cert, wrong_name_key;
    // For 127.0.0.1, signed by a CA outside ca_pem.
    std::filesystem::path untrusted_cert, untrusted_key;

    // Made on first use; the folder goes when the process ends. Throws when openssl fails.
    static const TlsTestCa& get();

    TlsTestCa(const TlsTestCa&) = delete;
    TlsTestCa& operator=(const TlsTestCa&) = delete;
    ~TlsTestCa();

private:
    TlsTestCa();
};

} // namespace vexmoor::test
