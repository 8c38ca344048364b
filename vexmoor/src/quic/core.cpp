/*
 * Drives one client QUIC connection with ngtcp2 and GnuTLS over a UDP socket. All protocol state
 * sits in Core behind one mutex. Each public operation, and each socket or timer event, takes a
 * Lock and calls into ngtcp2. On leaving, the Lock publishes readiness flags and, if anything set
 * changed_, wakes every live watcher outside the mutex. ngtcp2 callbacks reach Core through
 * Callbacks and record data, opens, closes and acks in StreamState objects. on_readable reads
 * packets in batches, flush writes them and re-arms the expiry timer, and finish records the first
 * terminal Error, after which reads, timer handling and flushes return at once.
 */
#include "quic/core.hpp"

#include "quic/names.hpp"
#include "quic/text.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/socket_base.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

namespace vexmoor::quic::detail {

namespace {

// The read buffer holds the largest possible UDP payload, so no received datagram is cut short.
constexpr std::size_t max_packet = 65536;
// Reading is capped per wake so one busy socket cannot hold the lock for long; whatever is left is
// picked up after the next readable wait.
constexpr std::size_t packets_per_wake = 64;
// Advertised to the peer as the largest DATAGRAM frame this side accepts.
constexpr std::uint64_t max_datagram_frame = 65535;
constexpr std::uint8_t alert_no_application_protocol = 120;

// Timestamps are steady_clock nanoseconds, and arm_timer turns expiries back into the same clock's
// time points, so ngtcp2's times and the timer share one epoch.
ngtcp2_tstamp now()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool fill_random(std::uint8_t* data, std::size_t length)
{
    // gnutls_rnd returns 0 on success.
    return gnutls_rnd(GNUTLS_RND_RANDOM, data, length) == 0;
}

std::string alert_name(std::uint8_t alert)
{
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return name ? name : "unknown alert";
}

std::string transport_error_name(std::uint64_t code)
{
    static constexpr std::array<const char*, 17> names{"no error",
                                                       "internal error",
                                                       "connection refused",
                                                       "flow control error",
                                                       "stream limit error",
                                                       "stream state error",
                                                       "final size error",
                                                       "frame encoding error",
                                                       "transport parameter error",
                                                       "connection ID limit error",
                                                       "protocol violation",
                                                       "invalid token",
                                                       "application error",
                                                       "crypto buffer exceeded",
                                                       "key update error",
                                                       "AEAD limit reached",
                                                       "no viable path"};
    // The table is indexed by QUIC transport error code; codes past its end read "unknown error".
    return code < names.size() ? names[code] : "unknown error";
}

std::string reason_suffix(const std::uint8_t* reason, std::size_t length)
{
    // An empty reason adds nothing, so messages end directly after the code.
    if (length == 0)
        return {};
    return fmt::format(", reason '{}'", printable({reinterpret_cast<const char*>(reason), length}));
}

std::string verification_detail(gnutls_session_t session)
{
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    // A status of 0 means verification found nothing wrong, so no detail is added.
    if (status == 0)
        return {};
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0)
        return "certificate verification failed";
    std::string text(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    // The printed status is trimmed of trailing spaces before it is appended after a colon.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

} // namespace

// ngtcp2's callbacks: each finds its Core through user_data and runs under the Core's lock.
struct Callbacks {
    // user_data is the Core pointer given to ngtcp2_conn_client_new.
    static Core& core(void* user_data) { return *static_cast<Core*>(user_data); }

    static int handshake_completed(ngtcp2_conn*, void* user_data)
    {
        return core(user_data).on_handshake_completed();
    }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data, void* stream)
    {
        return core(user_data).on_recv_stream_data(static_cast<StreamState*>(stream), flags, id, data,
                                                   length);
    }

    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data)
    {
        return core(user_data).on_stream_open(id);
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* user_data,
                            void* stream)
    {
        return core(user_data).on_stream_close(static_cast<StreamState*>(stream), id);
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* user_data,
                            void* stream)
    {
        // Streams unlinked by return_credit have null user data, and a reset on them is not
        // recorded.
        if (stream) {
            static_cast<StreamState*>(stream)->rx_reset = code;
            core(user_data).changed_ = true;
        }
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t offset,
                                        std::uint64_t length, void* user_data, void* stream)
    {
        core(user_data).on_acked(static_cast<StreamState*>(stream), offset, length);
        return 0;
    }

    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t length,
                             void* user_data)
    {
        core(user_data).on_datagram(data, length);
        return 0;
    }

    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data)
    {
        core(user_data).stateless_reset_ = true;
        return 0;
    }

    static int bidi_stream_credit(ngtcp2_conn*, std::uint64_t, void* user_data)
    {
        core(user_data).changed_ = true;
        return 0;
    }

    static int stream_credit(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*)
    {
        core(user_data).changed_ = true;
        return 0;
    }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*)
    {
        fill_random(dest, length);
    }

    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                 void*)
    {
        // Both the connection ID and its stateless reset token must be random; if either fails,
        // ngtcp2 is told the callback failed.
        if (!fill_random(cid->data, length) || !fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN))
            return NGTCP2_ERR_CALLBACK_FAILURE;
        cid->datalen = length;
        return 0;
    }

    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref)
    {
        // ngtcp2's crypto helpers reach the connection through the session pointer set in
        // init_tls.
        return static_cast<Core*>(ref->user_data)->conn_;
    }
};

class Core::Lock {
public:
    explicit Lock(Core& core) : core_(core), lock_(core.mutex_) {}
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    ~Lock()
    {
        // Readiness flags are updated while the lock is still held, so a poller never sees flags
        // older than the state just released.
        core_.publish_readiness();
        std::vector<std::shared_ptr<rt::detail::WakeState>> targets;
        // changed_ is cleared here, so each batch of changes wakes the watchers once.
        if (core_.changed_) {
            core_.changed_ = false;
            for (const auto& weak : core_.watchers_)
                if (auto wake = weak.lock())
                    targets.push_back(std::move(wake));
        }
        // Watchers are woken only after unlocking, so a woken task that re-enters Core at once
        // does not have to wait for this mutex.
        lock_.unlock();
        for (const auto& wake : targets)
            rt::detail::notify(wake);
    }

private:
    Core& core_;
    std::unique_lock<std::mutex> lock_;
};

// The datagram queue is sized by the configured receive buffer.
Core::Core(Token, std::unique_ptr<Socket> socket, asio::ip::udp::endpoint local,
           asio::ip::udp::endpoint remote, const ClientConfig& config)
    : socket_(std::move(socket)), timer_(socket_->executor), local_(local), remote_(remote),
      alpn_(config.alpn()), priority_(config.priority()), transport_(config.transport()),
      credentials_(config.credentials()), datagrams_(config.transport().datagram_receive_buffer)
{}

Core::~Core()
{
    // A connection dropped without close or failure sends the peer an application close with code
    // 0 before ngtcp2's state is freed.
    if (conn_ && !finished_) {
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
        send_close(error);
    }
    if (conn_)
        ngtcp2_conn_del(conn_);
    if (session_)
        gnutls_deinit(session_);
}

std::expected<std::shared_ptr<Core>, Error> Core::start(std::unique_ptr<Socket> socket,
                                                        const asio::ip::udp::endpoint& remote,
                                                        std::string_view server_name,
                                                        const ClientConfig& config)
{
    boost::system::error_code ec;
    // The bound local address is needed for ngtcp2's path and to check the address family.
    const auto local = socket->socket.local_endpoint(ec);
    if (ec)
        return std::unexpected(Error{ErrorKind::system, fmt::format("UDP socket: {}", ec.message())});
    // The remote must be of the same IP family as the local socket and not the unspecified
    // address.
    if (remote.address().is_v4() != local.address().is_v4() || remote.address().is_unspecified())
        return std::unexpected(Error{ErrorKind::invalid_address,
                                     fmt::format("invalid remote address: {}", format_endpoint(remote))});
    if (!is_valid_server_name(server_name))
        return std::unexpected(Error{ErrorKind::invalid_server_name,
                                     fmt::format("invalid server name: '{}'", printable(server_name))});

    auto core = std::make_shared<Core>(Token{}, std::move(socket), local, remote, config);
    // The lock is held through init and the first flush, so callbacks fired inside ngtcp2 see a
    // locked core. The flush sends the first handshake packet.
    Lock lock(*core);
    if (auto started = core->init(server_name); !started)
        return std::unexpected(started.error());
    core->flush();
    // The read wait captures weak_from_this, which is why the core has to be owned by a shared_ptr
    // before this call.
    core->wait_readable();
    return core;
}

std::expected<void, Error> Core::init_tls(std::string_view server_name)
{
    const auto fail = [](std::string_view what, int rv) {
        return std::unexpected(
            Error{ErrorKind::config, fmt::format("TLS session: {}: {}", what, gnutls_strerror(rv))});
    };
    // On failure the handle is reset, so the destructor does not deinit a session that was never
    // made.
    if (int rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) {
        session_ = nullptr;
        return fail("init", rv);
    }
    // Sets the session up for QUIC, with the handshake carried in QUIC packets instead of TLS
    // records.
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0)
        return std::unexpected(Error{ErrorKind::config, "TLS session: QUIC set-up failed"});
    if (int rv = gnutls_priority_set_direct(session_, priority_.c_str(), nullptr); rv < 0)
        return fail("priority", rv);
    if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_->get()); rv < 0)
        return fail("credentials", rv);

    std::vector<gnutls_datum_t> protocols;
    for (const auto& name : alpn_)
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                             static_cast<unsigned>(name.size())});
    if (int rv = gnutls_alpn_set_protocols(session_, protocols.data(),
                                           static_cast<unsigned>(protocols.size()), GNUTLS_ALPN_MANDATORY);
        rv < 0)
        return fail("ALPN", rv);

    // The name is copied into a member because the verification call below keeps a pointer to it.
    server_name_ = server_name;
    // SNI is sent only for host names, because TLS server name indication does not carry IP
    // addresses; verification still checks an IP against the certificate.
    if (!is_ip_address_text(server_name_))
        if (int rv =
                gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
            rv < 0)
            return fail("server name", rv);
    // Chain against the trust anchors, validity now, and the name (an IP address against the
    // certificate's IP address entries). GnuTLS keeps the pointer, not a copy.
    gnutls_session_set_verify_cert(session_, server_name_.c_str(), 0);

    // conn_ref_ lets ngtcp2's crypto callbacks get from the session back to this core's
    // connection.
    conn_ref_.get_conn = &Callbacks::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    return {};
}

std::expected<void, Error> Core::init(std::string_view server_name)
{
    if (auto tls = init_tls(server_name); !tls)
        return tls;

    // The crypto callbacks are ngtcp2's stock GnuTLS ones; the rest route events into this Core.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &Callbacks::rand;
    callbacks.get_new_connection_id = &Callbacks::new_connection_id;
    callbacks.handshake_completed = &Callbacks::handshake_completed;
    callbacks.recv_stream_data = &Callbacks::recv_stream_data;
    callbacks.stream_open = &Callbacks::stream_open;
    callbacks.stream_close = &Callbacks::stream_close;
    callbacks.stream_reset = &Callbacks::stream_reset;
    callbacks.acked_stream_data_offset = &Callbacks::acked_stream_data_offset;
    callbacks.recv_datagram = &Callbacks::recv_datagram;
    callbacks.recv_stateless_reset = &Callbacks::recv_stateless_reset;
    callbacks.extend_max_local_streams_bidi = &Callbacks::bidi_stream_credit;
    callbacks.extend_max_stream_data = &Callbacks::stream_credit;

    ngtcp2_cid dcid{}, scid{};
    // The random destination ID is 18 bytes and the source ID 16 bytes, both within QUIC's 20-byte
    // limit.
    dcid.datalen = 18;
    scid.datalen = 16;
    if (!fill_random(dcid.data, dcid.datalen) || !fill_random(scid.data, scid.datalen))
        return std::unexpected(Error{ErrorKind::config, "random connection ID unavailable"});

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    // The handshake ends by the idle rule alone, like the connection after it.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(transport_.idle_timeout.count());

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // uni_allowed_ is the stream credit granted to the peer so far. It starts at the smaller of
    // the two caps and grows in return_credit, but never past the per-connection cap, e.g. a
    // concurrent cap of 4 and a per-connection cap of 10 start at 4 and can reach 10.
    uni_allowed_ = std::min(transport_.max_concurrent_uni_streams, transport_.max_uni_streams_per_connection);
    params.initial_max_streams_uni = uni_allowed_;
    // The peer may open no bidirectional streams; only this side opens them, in try_open_bidi.
    params.initial_max_streams_bidi = 0;
    // The bidi_local window covers the streams this side opens, and it matches the limit each
    // StreamState starts with.
    params.initial_max_stream_data_bidi_local = transport_.stream_receive_window;
    params.initial_max_stream_data_uni = transport_.stream_receive_window;
    params.initial_max_data = transport_.connection_receive_window;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(transport_.idle_timeout.count());
    params.max_datagram_frame_size = max_datagram_frame;

    ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                     {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
                     nullptr};
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return std::unexpected(
            Error{ErrorKind::transport, fmt::format("QUIC connection: {}", ngtcp2_strerror(rv))});
    }
    // Links the TLS session to the connection so ngtcp2 drives the handshake through it.
    ngtcp2_conn_set_tls_native_handle(conn_, session_);

    boost::system::error_code ignored;
    // Room for bursts: datagrams are lost when the kernel's queue overflows.
    socket_->socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    return {};
}

// ---- watching ------------------------------------------------------------------------------

void Core::watch(const std::shared_ptr<rt::detail::WakeState>& wake)
{
    Lock lock(*this);
    // Dead entries are pruned on each watch, so the list does not grow with wakes that are gone.
    std::erase_if(watchers_, [](const auto& weak) { return weak.expired(); });
    watchers_.push_back(wake);
}

void Core::unwatch(const std::shared_ptr<rt::detail::WakeState>& wake)
{
    Lock lock(*this);
    // Removes this wake and any expired entry in the same pass.
    std::erase_if(watchers_, [&](const auto& weak) {
        auto locked = weak.lock();
        return !locked || locked == wake;
    });
}

bool Core::ready(Source::Kind kind) const
{
    switch (kind) {
    case Source::Kind::establishment:
        // Readiness is read from atomics without taking the lock, so it can be polled from any
        // thread.
        return establishment_ready_.load(std::memory_order_acquire);
    case Source::Kind::datagram:
        return datagrams_.ready();
    case Source::Kind::uni_stream:
        return uni_stream_ready_.load(std::memory_order_acquire);
    }
    return false;
}

void Core::publish_readiness()
{
    // Establishment counts as ready on failure too, because try_established then returns the
    // error.
    establishment_ready_.store(established_ || finished_, std::memory_order_release);
    // Uni-stream readiness covers each case in which try_accept_uni returns a result: a queued
    // stream, a finished connection, or the stream cap reached.
    uni_stream_ready_.store(!incoming_uni_.empty() || finished_ || streams_used_up(),
                            std::memory_order_release);
}

// ---- operations ----------------------------------------------------------------------------

std::optional<std::expected<void, Error>> Core::try_established()
{
    Lock lock(*this);
    // Failure is checked first, so a connection that finished after the handshake reports its
    // error and not success.
    if (finished_)
        return std::unexpected(*finished_);
    if (established_)
        return std::expected<void, Error>{};
    return std::nullopt;
}

std::optional<std::expected<std::shared_ptr<StreamState>, Error>> Core::try_open_bidi()
{
    Lock lock(*this);
    // Stream operations report the connection's failure as connection_lost, with its text
    // appended.
    if (finished_)
        return std::unexpected(stream_error(*finished_));
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // bidi_stream_credit marks a change when the peer raises the limit, which wakes waiters to try
    // again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
        return std::nullopt; // until the peer allows another stream
    if (rv != 0)
        return std::unexpected(
            Error{ErrorKind::transport, fmt::format("cannot open stream: {}", ngtcp2_strerror(rv))});
    // The new stream starts with the configured receive window as its read limit.
    auto stream = std::make_shared<StreamState>(id, transport_.stream_receive_window);
    streams_[id] = stream;
    // ngtcp2 holds only a raw pointer; streams_ owns the state, so the pointer stays valid while
    // the stream is mapped.
    ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
    return stream;
}

std::optional<std::expected<Bytes, Error>> Core::try_recv_datagram()
{
    // Takes no Core lock, so popping a datagram wakes no watchers.
    return datagrams_.try_pop();
}

std::optional<std::expected<std::shared_ptr<StreamState>, Error>> Core::try_accept_uni()
{
    Lock lock(*this);
    if (finished_)
        return std::unexpected(*finished_);
    // Streams still queued are handed out before this error, because streams_used_up needs the
    // queue empty.
    if (streams_used_up())
        return std::unexpected(Error{ErrorKind::streams_used_up,
                                     fmt::format("the peer opened all {} streams one connection allows",
                                                 transport_.max_uni_streams_per_connection)});
    if (incoming_uni_.empty())
        return std::nullopt;
    auto stream = std::move(incoming_uni_.front());
    incoming_uni_.pop_front();
    return stream;
}

std::uint64_t Core::uni_streams_left()
{
    Lock lock(*this);
    const std::uint64_t cap = transport_.max_uni_streams_per_connection;
    // The subtraction saturates at 0 when the peer has opened the whole allowance.
    return uni_opened_ >= cap ? 0 : cap - uni_opened_;
}

std::expected<std::uint64_t, Error> Core::queue_write(StreamState& stream,
                                                      std::span<const std::uint8_t> bytes)
{
    Lock lock(*this);
    if (finished_)
        return std::unexpected(stream_error(*finished_));
    if (stream.tx_stopped)
        return std::unexpected(Error{ErrorKind::stream_stopped, "stream stopped by peer (STOP_SENDING)"});
    // An empty write queues nothing and returns the current total, so it completes once all
    // earlier data has been written.
    if (!bytes.empty()) {
        stream.tx_chunks.emplace_back(bytes.begin(), bytes.end());
        stream.tx_queued += bytes.size();
        // Flushing under the lock tries to send the new bytes at once, before the caller starts
        // waiting.
        flush();
    }
    return stream.tx_queued;
}

std::optional<std::expected<void, Error>> Core::write_done(StreamState& stream, std::uint64_t offset)
{
    Lock lock(*this);
    // Data already handed to ngtcp2 counts as done even if the stream was stopped or the
    // connection finished afterwards. tx_written counts bytes placed in packets, not bytes
    // acknowledged.
    if (stream.tx_written >= offset)
        return std::expected<void, Error>{};
    if (stream.tx_stopped)
        return std::unexpected(Error{ErrorKind::stream_stopped, "stream stopped by peer (STOP_SENDING)"});
    if (finished_)
        return std::unexpected(stream_error(*finished_));
    return std::nullopt;
}

std::optional<std::expected<void, Error>> Core::try_read(StreamState& stream, std::span<std::uint8_t> out,
                                                         std::size_t& done)
{
    Lock lock(*this);
    std::uint64_t moved = 0;
    // rx_front is the read position inside the front chunk, so a chunk larger than the request is
    // consumed over several reads.
    while (done < out.size() && !stream.rx_chunks.empty()) {
        const Bytes& chunk = stream.rx_chunks.front();
        const std::size_t n = std::min(out.size() - done, chunk.size() - stream.rx_front);
        std::memcpy(out.data() + done, chunk.data() + stream.rx_front, n);
        done += n;
        moved += n;
        stream.rx_front += n;
        if (stream.rx_front == chunk.size()) {
            stream.rx_chunks.pop_front();
            stream.rx_front = 0;
        }
    }
    stream.rx_buffered -= moved;
    stream.rx_consumed += moved;
    if (!finished_) {
        bool credit = false;
        if (moved > 0) {
            // Connection-level credit goes back by exactly the bytes the reader consumed.
            ngtcp2_conn_extend_max_offset(conn_, moved);
            credit = true;
        }
        if (!stream.closed && !stream.rx_fin) {
            // Keep the window sliding, and wide enough for the rest of this read.
            std::uint64_t grow = moved;
            // Each read must be able to finish under the stream's limit. For example, with a
            // window of 1000, nothing consumed and a read of 1500, wanted is 1500, so the limit
            // grows by 500 even though nothing moved.
            const std::uint64_t wanted = stream.rx_consumed + (out.size() - done);
            if (stream.rx_limit + grow < wanted)
                grow = wanted - stream.rx_limit;
            if (grow > 0) {
                ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, grow);
                stream.rx_limit += grow;
                credit = true;
            }
        }
        if (credit)
            flush();
    }
    // Success is checked before reset, FIN or failure, so a read fully met from buffered data
    // succeeds even if the stream ended after that data arrived.
    if (done == out.size())
        return std::expected<void, Error>{};
    if (stream.rx_reset)
        return std::unexpected(Error{ErrorKind::stream_reset,
                                     fmt::format("stream reset by peer: error code {}", *stream.rx_reset)});
    // `done` here is the total copied across every retry of this read.
    if (stream.rx_fin)
        return std::unexpected(
            Error{ErrorKind::finished_early, fmt::format("stream finished early ({} bytes read)", done)});
    if (finished_)
        return std::unexpected(stream_error(*finished_));
    return std::nullopt;
}

void Core::release_recv(StreamState& stream)
{
    Lock lock(*this);
    // Releasing twice does nothing, since both the destructor and move assignment call in.
    if (stream.rx_released)
        return;
    stream.rx_released = true;
    // After the connection finishes, there is nothing to tell the peer and no credit left to
    // return.
    if (finished_)
        return;
    // read_to_end must be worked out before discard_rx clears rx_buffered.
    const bool read_to_end = stream.rx_fin && stream.rx_buffered == 0;
    discard_rx(stream);
    // A stream abandoned before its end, and not reset by the peer, is shut for reading with code
    // 0, so the peer stops sending on it.
    if (!stream.closed && !read_to_end && !stream.rx_reset) {
        ngtcp2_conn_shutdown_stream_read(conn_, stream.id, 0);
        flush();
    }
    return_credit(stream);
}

void Core::close(std::uint64_t code, std::string_view reason)
{
    Lock lock(*this);
    if (finished_)
        return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    // The close packet goes out before finish closes the socket it is sent on.
    send_close(error);
    finish(Error{
        ErrorKind::locally_closed,
        fmt::format("connection closed locally: application code {}{}", code,
                    reason_suffix(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()))});
}

// ---- packet I/O ----------------------------------------------------------------------------

void Core::wait_readable()
{
    // The handler holds a weak pointer, so a pending wait never keeps the core alive, and an
    // error, such as the one from closing the socket, ends the read loop.
    socket_->socket.async_wait(asio::socket_base::wait_read,
                               [weak = weak_from_this()](boost::system::error_code ec) {
                                   if (ec)
                                       return;
                                   if (auto self = weak.lock())
                                       self->on_readable();
                               });
}

void Core::on_readable()
{
    Lock lock(*this);
    if (finished_)
        return;
    std::array<std::uint8_t, max_packet> buffer; // NOLINT: filled by recvfrom
    for (std::size_t count = 0; count < packets_per_wake && !finished_; ++count) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        // Reading with recvfrom directly, without blocking, drains the queued datagrams in one
        // wake and yields each sender's address.
        const ssize_t n = ::recvfrom(socket_->socket.native_handle(), buffer.data(), buffer.size(),
                                     MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // EAGAIN, or an ICMP error: an unreachable peer is left to the idle rule
        }
        asio::ip::udp::endpoint sender;
        // An address longer than an asio endpoint can hold is skipped instead of copied.
        if (from_length > sender.capacity())
            continue;
        std::memcpy(sender.data(), &from, from_length);
        sender.resize(from_length);
        // Packets from any address other than the connected peer are dropped.
        if (sender != remote_)
            continue; // not our peer
        ngtcp2_path path{{const_cast<sockaddr*>(local_.data()), static_cast<ngtcp2_socklen>(local_.size())},
                         {reinterpret_cast<sockaddr*>(&from), static_cast<ngtcp2_socklen>(from_length)},
                         nullptr};
        ngtcp2_pkt_info info{};
        if (int rv =
                ngtcp2_conn_read_pkt(conn_, &path, &info, buffer.data(), static_cast<std::size_t>(n), now());
            rv != 0) {
            // Datagrams that arrived before the failing packet are still made visible before the
            // connection finishes.
            datagrams_.queue_staged();
            handle_read_error(rv);
            return;
        }
    }
    datagrams_.queue_staged();
    // One flush after the batch answers all packets read in it together.
    flush();
    if (!finished_)
        wait_readable();
}

void Core::on_timer()
{
    Lock lock(*this);
    // Cleared first, so arm_timer will arm whatever expiry the handling below leaves.
    armed_expiry_ = 0;
    if (finished_)
        return;
    if (int rv = ngtcp2_conn_handle_expiry(conn_, now()); rv != 0) {
        handle_expiry_error(rv);
        return;
    }
    flush();
}

void Core::arm_timer()
{
    if (finished_)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // A wait that ends no later stays: ending early only costs a look at the timers, while
    // re-arming on every packet costs a cancelled wait each time.
    if (expiry == UINT64_MAX || (armed_expiry_ != 0 && armed_expiry_ <= expiry))
        return;
    // UINT64_MAX means ngtcp2 has no expiry. For example, with a wait armed for time 5, a new
    // expiry of 7 keeps it, while an expiry of 3 re-arms the timer.
    armed_expiry_ = expiry;
    // Setting a new deadline cancels the pending wait, whose handler then sees an error and
    // returns.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec)
            return;
        if (auto self = weak.lock())
            self->on_timer();
    });
}

void Core::flush()
{
    if (finished_)
        return;
    std::array<std::uint8_t, 1500> packet; // NOLINT: written by ngtcp2
    // Packets are limited by both the path's maximum UDP payload and the 1500-byte buffer.
    const std::size_t room = std::min(packet.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp ts = now();

    // The pending list holds shared_ptrs, so the streams stay alive even if a callback during the
    // writes erases them from streams_.
    std::vector<std::shared_ptr<StreamState>> pending;
    for (auto& [id, stream] : streams_)
        if (stream->tx_written < stream->tx_queued && !stream->tx_stopped)
            pending.push_back(stream);
    std::size_t next = 0;

    for (;;) {
        StreamState* stream = next < pending.size() ? pending[next].get() : nullptr;
        ngtcp2_vec data{};
        std::int64_t id = -1;
        if (stream) {
            // tx_base is the stream offset of the first chunk still kept, since acknowledged
            // chunks are dropped. For example, with tx_base 100, chunks of 50 and 80 and
            // tx_written 170, the first chunk ends at 150 and is skipped, and the second gives 60
            // bytes starting 20 into it.
            std::uint64_t start = stream->tx_base;
            for (auto& chunk : stream->tx_chunks) {
                if (stream->tx_written < start + chunk.size()) {
                    const std::size_t skip = static_cast<std::size_t>(stream->tx_written - start);
                    data = {chunk.data() + skip, chunk.size() - skip};
                    break;
                }
                start += chunk.size();
            }
            id = stream->id;
        }
        ngtcp2_ssize accepted = -1;
        // With the MORE flag, ngtcp2 returns NGTCP2_ERR_WRITE_MORE while the packet still has
        // room, so the loop offers the next data to the same packet. With no stream, only control
        // frames and acknowledgements are written.
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), room,
                                                         &accepted, NGTCP2_WRITE_STREAM_FLAG_MORE, id,
                                                         stream ? &data : nullptr, stream ? 1 : 0, ts);
        if (stream && accepted > 0) {
            stream->tx_written += static_cast<std::uint64_t>(accepted);
            changed_ = true;
            // The loop moves to the next stream only once this one's queue is fully written;
            // otherwise the rest is offered again in the next packet.
            if (stream->tx_written == stream->tx_queued)
                ++next;
        }
        if (n == NGTCP2_ERR_WRITE_MORE)
            continue;
        if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            // The peer's STOP_SENDING made ngtcp2 reset the stream; 0.12 does not pass its code on.
            stream->tx_stopped = true;
            changed_ = true;
            ++next;
            continue;
        }
        // A stream blocked by the peer's flow control is skipped until a later flush.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            ++next;
            continue;
        }
        if (n < 0) {
            fail_with_liberr(static_cast<int>(n));
            return;
        }
        // A return of 0 means ngtcp2 has nothing more to send now.
        if (n == 0)
            break;
        send_packet({packet.data(), static_cast<std::size_t>(n)});
    }
    // The timer is re-armed after writing, because sending changes ngtcp2's next expiry.
    arm_timer();
}

void Core::send_packet(std::span<const std::uint8_t> packet)
{
    boost::system::error_code ignored; // a lost packet is the transport's to recover
    socket_->socket.send_to(asio::buffer(packet.data(), packet.size()), remote_, 0, ignored);
}

void Core::send_close(const ngtcp2_connection_close_error& error)
{
    std::array<std::uint8_t, 1500> packet; // NOLINT: written by ngtcp2
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    // The close packet is built on its own, outside flush; if none can be built, nothing is sent.
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                              packet.size(), &error, now());
    if (n > 0)
        send_packet({packet.data(), static_cast<std::size_t>(n)});
}

// ---- failures ------------------------------------------------------------------------------

void Core::finish(Error error)
{
    // Only the first terminal error is kept, so later failures never replace it.
    if (finished_)
        return;
    finished_ = std::move(error);
    // Closing the datagram queue with the error lets waiting receivers see it.
    datagrams_.close(*finished_);
    changed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    // Closing the socket cancels the pending read wait, whose handler then sees an error and
    // returns.
    socket_->socket.close(ignored);
}

Error Core::tls_error(std::uint8_t alert, std::string detail)
{
    std::string text = fmt::format("TLS handshake failed: alert {} ({})", alert, alert_name(alert));
    if (!detail.empty())
        text += ": " + detail;
    return {ErrorKind::tls, std::move(text)};
}

Error Core::peer_close_error()
{
    // The stateless reset flag from the callback takes precedence over whatever close error ngtcp2
    // recorded.
    if (stateless_reset_)
        return {ErrorKind::stateless_reset, "connection reset by peer (stateless reset)"};
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn_, &error);
    const std::string reason = reason_suffix(error.reason, error.reasonlen);
    switch (error.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        return {ErrorKind::application_closed,
                fmt::format("closed by peer application: code {}{}", error.error_code, reason)};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        return {ErrorKind::version_negotiation, "version negotiation failed: no QUIC version in common"};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
        return {ErrorKind::timed_out, "timed out"};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
        break;
    }
    // Transport codes in the crypto range carry a TLS alert in their low byte, e.g.
    // NGTCP2_CRYPTO_ERROR plus 40 reports alert 40.
    if (error.error_code >= NGTCP2_CRYPTO_ERROR && error.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        const auto alert = static_cast<std::uint8_t>(error.error_code - NGTCP2_CRYPTO_ERROR);
        return {ErrorKind::transport_closed, fmt::format("closed by peer transport: TLS alert {} ({}){}",
                                                         alert, alert_name(alert), reason)};
    }
    return {ErrorKind::transport_closed,
            fmt::format("closed by peer transport: error 0x{:x} ({}){}", error.error_code,
                        transport_error_name(error.error_code), reason)};
}

Error Core::stream_error(const Error& connection_error) const
{
    return {ErrorKind::connection_lost, "connection lost: " + connection_error.text};
}

void Core::handle_read_error(int rv)
{
    switch (rv) {
    // Draining means the peer sent a close, so its recorded close error is reported.
    case NGTCP2_ERR_DRAINING:
        finish(peer_close_error());
        return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        finish({ErrorKind::version_negotiation, "version negotiation failed: no QUIC version in common"});
        return;
    case NGTCP2_ERR_DROP_CONN:
        finish({ErrorKind::transport, "connection dropped by the transport"});
        return;
    case NGTCP2_ERR_CRYPTO: {
        // When ngtcp2 recorded no alert, an internal-error alert is sent and reported.
        std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        if (alert == 0)
            alert = GNUTLS_A_INTERNAL_ERROR;
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, alert, nullptr, 0);
        send_close(error);
        finish(tls_error(alert, verification_detail(session_)));
        return;
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
        // callback_failure_ is set by on_handshake_completed and carries the error and close it
        // prepared; any other callback failure falls through to the generic error.
        if (callback_failure_) {
            send_close(callback_close_);
            finish(std::move(*callback_failure_));
            return;
        }
        break;
    default:
        break;
    }
    fail_with_liberr(rv);
}

void Core::handle_expiry_error(int rv)
{
    // Both timeouts are reported alike, since init sets the handshake timeout to the idle timeout.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(transport_.idle_timeout).count();
        finish({ErrorKind::timed_out, fmt::format("timed out: no packets from the peer for {} s", seconds)});
        return;
    }
    fail_with_liberr(rv);
}

void Core::fail_with_liberr(int rv)
{
    if (finished_)
        return;
    ngtcp2_connection_close_error error;
    // The close code is the one ngtcp2 maps from its own library error.
    ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    send_close(error);
    finish({ErrorKind::transport, fmt::format("QUIC transport error: {}", ngtcp2_strerror(rv))});
}

// ---- streams and datagrams -----------------------------------------------------------------

void Core::discard_rx(StreamState& stream)
{
    // Unread bytes that will never pass through try_read still return their connection-level
    // credit.
    if (stream.rx_buffered > 0 && !finished_)
        ngtcp2_conn_extend_max_offset(conn_, stream.rx_buffered);
    stream.rx_chunks.clear();
    stream.rx_front = 0;
    stream.rx_buffered = 0;
}

void Core::return_credit(StreamState& stream)
{
    // A peer's stream counts against its limit until the reader lets go of it, so the streams
    // queued here unread are never more than the limit. ngtcp2 0.12 never closes a peer's
    // unidirectional stream (fixed in 0.14), so its end is not waited for; the stream is unlinked
    // here so that nothing of ours stays with it.
    if (!stream.remote_uni || !stream.rx_released || stream.credit_returned || finished_)
        return;
    // release_recv and on_stream_close both call this, and the flag stops a stream from returning
    // credit twice.
    stream.credit_returned = true;
    // Credit grows by one stream per released stream, and never past the per-connection cap.
    if (uni_allowed_ < transport_.max_uni_streams_per_connection) {
        ++uni_allowed_;
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
    // A stream not yet closed is unlinked now, so later callbacks for it see null user data; a
    // closed one was already erased by on_stream_close.
    if (!stream.closed) {
        ngtcp2_conn_set_stream_user_data(conn_, stream.id, nullptr);
        streams_.erase(stream.id);
    }
}

bool Core::streams_used_up() const
{
    // The cap alone is not enough: queued streams must also have been taken.
    return uni_opened_ >= transport_.max_uni_streams_per_connection && incoming_uni_.empty();
}

int Core::on_handshake_completed()
{
    gnutls_datum_t selected{};
    const bool has_alpn = gnutls_alpn_get_selected_protocol(session_, &selected) == 0;
    const std::string_view protocol =
        has_alpn ? std::string_view(reinterpret_cast<const char*>(selected.data), selected.size)
                 : std::string_view{};
    // The chosen protocol must be one of those offered, matched exactly.
    if (!has_alpn || std::ranges::find(alpn_, protocol) == alpn_.end()) {
        // GnuTLS completes the handshake without a common protocol; refuse it here.
        callback_failure_ = tls_error(alert_no_application_protocol,
                                      has_alpn ? fmt::format("the server selected '{}'", printable(protocol))
                                               : std::string("the server selected no application protocol"));
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &callback_close_, alert_no_application_protocol, nullptr, 0);
        // The failure makes ngtcp2_conn_read_pkt fail, and handle_read_error then sends the
        // prepared close and finishes with the stored error.
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    established_ = true;
    changed_ = true;
    return 0;
}

int Core::on_stream_open(std::int64_t id)
{
    // Only peer-opened unidirectional streams are tracked here; bidirectional streams come from
    // try_open_bidi, and the peer may open none.
    if (ngtcp2_is_bidi_stream(id) || ngtcp2_conn_is_local_stream(conn_, id))
        return 0;
    auto stream = std::make_shared<StreamState>(id, transport_.stream_receive_window);
    stream->remote_uni = true;
    // uni_opened_ counts every peer stream and never goes down, which enforces the per-connection
    // cap.
    ++uni_opened_;
    streams_[id] = stream;
    ngtcp2_conn_set_stream_user_data(conn_, id, stream.get());
    incoming_uni_.push_back(std::move(stream));
    changed_ = true;
    return 0;
}

int Core::on_recv_stream_data(StreamState* stream, std::uint32_t flags, std::int64_t,
                              const std::uint8_t* data, std::size_t length)
{
    if (!stream)
        return 0;
    // Data for a released stream is dropped, but its connection-level credit is given back at
    // once.
    if (stream->rx_released) {
        if (length > 0)
            ngtcp2_conn_extend_max_offset(conn_, length);
    } else if (length > 0) {
        stream->rx_chunks.emplace_back(data, data + length);
        stream->rx_buffered += length;
    }
    // FIN is recorded even on a released stream, so the stream's end is known.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
        stream->rx_fin = true;
    changed_ = true;
    return 0;
}

int Core::on_stream_close(StreamState* stream, std::int64_t id)
{
    std::shared_ptr<StreamState> keep; // the map's may be the last reference
    // The entry is erased on close, so the map never holds a closed stream.
    if (auto found = streams_.find(id); found != streams_.end()) {
        keep = std::move(found->second);
        streams_.erase(found);
    }
    if (!stream)
        return 0;
    stream->closed = true;
    return_credit(*stream);
    changed_ = true;
    return 0;
}

void Core::on_acked(StreamState* stream, std::uint64_t offset, std::uint64_t length)
{
    if (!stream)
        return;
    // Chunks that lie wholly below the acked end are dropped. For example, with tx_base 100 and
    // chunks of 50 and 80, an ack up to 160 drops the first chunk and moves tx_base to 150, and
    // the second stays.
    const std::uint64_t acked = offset + length;
    while (!stream->tx_chunks.empty() && stream->tx_base + stream->tx_chunks.front().size() <= acked) {
        stream->tx_base += stream->tx_chunks.front().size();
        stream->tx_chunks.pop_front();
    }
}

void Core::on_datagram(const std::uint8_t* data, std::size_t length)
{
    // Staged datagrams become visible only when on_readable calls queue_staged after its batch.
    datagrams_.stage({data, length});
    changed_ = true;
}

} // namespace vexmoor::quic::detail
