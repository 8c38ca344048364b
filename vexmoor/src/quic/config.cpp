/*
 * Builds a QUIC client's TLS configuration. Credentials::load allocates a GnuTLS certificate
 * credential and fills it from either the system trust store or PEM text. ClientConfig::make first
 * rejects an empty ALPN list and a priority string GnuTLS cannot parse, then loads the
 * credentials. It stores them with the ALPN list, priority string and transport settings. Every
 * failure comes back as a config-kind Error carrying GnuTLS's message. The credential is held
 * through a shared const pointer, and its destructor frees the GnuTLS handle.
 */
#include "vexmoor/quic/config.hpp"

#include "quic/credentials.hpp"

#include <fmt/format.h>

namespace vexmoor::quic {

namespace detail {

std::expected<std::shared_ptr<const Credentials>, Error> Credentials::load(const TrustStore& trust)
{
    gnutls_certificate_credentials_t handle = nullptr;
    if (int rv = gnutls_certificate_allocate_credentials(&handle); rv < 0)
        return std::unexpected(
            Error{ErrorKind::config, fmt::format("TLS credentials: {}", gnutls_strerror(rv))});
    // The handle is wrapped at once, so each early return below frees it through the destructor.
    auto credentials = std::make_shared<const Credentials>(Token{}, handle);
    int loaded = 0;
    if (trust.is_system()) {
        // Both loaders return the number of certificates added, or a negative GnuTLS error.
        loaded = gnutls_certificate_set_x509_system_trust(handle);
    } else {
        // The datum points into the trust store's PEM text; the const_cast only fits GnuTLS's
        // non-const data field.
        const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(trust.pem().data())),
                                 static_cast<unsigned>(trust.pem().size())};
        loaded = gnutls_certificate_set_x509_trust_mem(handle, &pem, GNUTLS_X509_FMT_PEM);
    }
    if (loaded < 0)
        return std::unexpected(
            Error{ErrorKind::config, fmt::format("TLS trust store: {}", gnutls_strerror(loaded))});
    // A store that loads without error but adds no certificates is also refused, since no peer
    // chain could be verified against it.
    if (loaded == 0)
        return std::unexpected(Error{ErrorKind::config, "TLS trust store: no certificates"});
    return credentials;
}

Credentials::~Credentials()
{
    gnutls_certificate_free_credentials(handle_);
}

} // namespace detail

std::expected<ClientConfig, Error> ClientConfig::make(const TrustStore& trust, std::vector<std::string> alpn,
                                                      std::string priority, TransportSettings transport)
{
    // At least one protocol is needed, because the handshake is later refused unless the server
    // picks one of these.
    if (alpn.empty())
        return std::unexpected(Error{ErrorKind::config, "TLS configuration: no application protocol"});
    // Checked here so that a bad string fails before any packet is sent.
    gnutls_priority_t parsed = nullptr;
    const char* bad = nullptr;
    // On a parse error `bad` points at the offending part of the string, or stays null.
    if (int rv = gnutls_priority_init(&parsed, priority.c_str(), &bad); rv < 0)
        return std::unexpected(Error{
            ErrorKind::config, fmt::format("TLS priority '{}': {}", bad ? bad : "", gnutls_strerror(rv))});
    // The parsed form is discarded; the string itself is kept and applied again to each TLS
    // session.
    gnutls_priority_deinit(parsed);

    auto credentials = detail::Credentials::load(trust);
    if (!credentials)
        return std::unexpected(credentials.error());
    ClientConfig config;
    config.credentials_ = std::move(*credentials);
    config.alpn_ = std::move(alpn);
    config.priority_ = std::move(priority);
    config.transport_ = transport;
    return config;
}

} // namespace vexmoor::quic
