// The GnuTLS certificate credentials behind a ClientConfig: the trust anchors a server chain must
// lead to. Shared read-only by the sessions made from one configuration.
#pragma once

#include "vexmoor/quic/config.hpp"

#include <gnutls/gnutls.h>

namespace vexmoor::quic::detail {

class Credentials {
    struct Token {};

public:
    Credentials(Token, gnutls_certificate_credentials_t handle) : handle_(handle) {}
    static std::expected<std::shared_ptr<const Credentials>, Error> load(const TrustStore& trust);
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials();

    [[nodiscard]] gnutls_certificate_credentials_t get() const { return handle_; }

private:
    gnutls_certificate_credentials_t handle_;
};

} // namespace vexmoor::quic::detail
