/*
 * Runs a scripted QUIC server on one UDP socket with ngtcp2 and GnuTLS, all driven by one asio
 * thread started in Impl's constructor. on_readable reads datagrams, creates a Connection for each
 * new client endpoint that sends a valid initial, and passes every packet to
 * Connection::on_packet. ngtcp2 then reports control-stream bytes through ServerCallbacks into
 * on_control_data. Once the first line is answered and a second line arrives, the run_script
 * coroutine plays the Script's steps. Every write goes through flush, which sends queued datagrams
 * before stream data and rearms the ngtcp2 expiry timer. Observations land in Seen under a mutex,
 * so test threads can read them through seen() and wait_for().
 */
#include "quic/server.hpp"

#include "demo_market.hpp"
#include "msgpack_writer.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <map>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace relay_sim {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Byte length of the connection ID this server picks for itself in init.
constexpr std::size_t scid_length = 16;
// Largest UDP payload recvfrom can deliver, so no incoming datagram is truncated.
constexpr std::size_t max_packet = 65536;

// ngtcp2 timestamps here are steady_clock nanoseconds since its epoch. arm_timer turns ngtcp2
// expiries back into steady_clock time points on that same epoch, so both must use this clock.
ngtcp2_tstamp now()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Throws instead of leaving the buffer partly random, so a connection ID or token is never built
// from unfilled bytes.
void fill_random(std::uint8_t* data, std::size_t length)
{
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, length) != 0)
        throw std::runtime_error("gnutls_rnd failed");
}

// Owns the certificate and key loaded from PEM files. Every TLS session of the server uses this
// one handle, and because it cannot be copied it is freed exactly once.
struct Credentials {
    gnutls_certificate_credentials_t handle = nullptr;
    Credentials(const std::string& cert, const std::string& key)
    {
        if (gnutls_certificate_allocate_credentials(&handle) < 0)
            throw std::runtime_error("cannot allocate TLS credentials");
        if (int rv =
                gnutls_certificate_set_x509_key_file(handle, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM);
            rv < 0) {
            // Freed here because a constructor that throws never runs its destructor.
            gnutls_certificate_free_credentials(handle);
            throw std::runtime_error(fmt::format("cannot load {} / {}: {}", cert, key, gnutls_strerror(rv)));
        }
    }
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;
    ~Credentials() { gnutls_certificate_free_credentials(handle); }
};

// Data this side sends on one stream: kept whole until the stream is done, since ngtcp2 does
// not copy it.
struct OutStream {
    Bytes data;
    // Bytes of data ngtcp2 has accepted so far; data must stay unchanged until then, since ngtcp2
    // points into it.
    std::uint64_t written = 0;
    // Whether the stream should end with FIN once all of data is written.
    bool fin = false;
    // Set once ngtcp2 has accepted the FIN after the last byte.
    bool fin_written = false;
};

} // namespace

class Connection;

// Server state. Everything except record(), add_connection()'s lock and the public readers runs on
// the single io thread, so connections and feed need no lock.
class QuicRelayServer::Impl {
public:
    Impl(QuicServerOptions options, Script script);
    ~Impl();

    // Applies change to the entry at index under seen_mutex, then wakes wait_for callers. at()
    // throws for an index that add_connection never handed out.
    void record(std::size_t index, const std::function<void(SeenConnection&)>& change);
    std::size_t add_connection();
    void send(const udp::endpoint& to, std::span<const std::uint8_t> packet);
    void forget(const udp::endpoint& remote);

    QuicServerOptions options;
    Script script;
    Credentials credentials;
    asio::io_context io;
    udp::socket socket;
    udp::endpoint local;

    mutable std::mutex seen_mutex;
    mutable std::condition_variable seen_changed;
    Seen seen;

    // Live connections keyed by client address and port. A closed entry stays here until forget
    // runs, or until a new initial from that endpoint replaces it.
    std::map<udp::endpoint, std::shared_ptr<Connection>> connections;

    // Step::feed's messages so far, and the connections that take them.
    struct Feed {
        // Set by the first join_feed, so only one produce_feed coroutine ever runs.
        bool started = false;
        // Set when the producer has made all of its messages, which lets serve_feed stop once its
        // backlog is empty.
        bool over = false;
        // Weak pointers, so the feed never keeps a finished connection alive; produce_feed prunes
        // dead and closed ones.
        std::vector<std::weak_ptr<Connection>> takers;
    } feed;
    void join_feed(const std::shared_ptr<Connection>& taker, const Step& step);

    std::jthread thread;

private:
    asio::awaitable<void> produce_feed(std::uint64_t count, double rate);

    void wait_readable();
    void on_readable();
};

// One client connection with its script.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // signal_ is a timer used only as a wake-up: its expiry stays at the far future, so a wait on
    // it ends only through signal().
    Connection(QuicRelayServer::Impl& server, udp::endpoint remote, std::size_t index)
        : server_(server), remote_(remote), index_(index), timer_(server.io), signal_(server.io)
    {
        signal_.expires_at(asio::steady_timer::time_point::max());
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // init can fail partway, so each handle is freed only if it was created.
    ~Connection()
    {
        if (conn_)
            ngtcp2_conn_del(conn_);
        if (session_)
            gnutls_deinit(session_);
    }

    // Sets up TLS and the ngtcp2 server connection from the client's first packet header. Returns
    // false on any failure.
    bool init(const ngtcp2_pkt_hd& hd);
    // Feeds one received packet to ngtcp2 and sends whatever the connection can send in reply.
    void on_packet(std::span<const std::uint8_t> packet, const udp::endpoint& from);

    [[nodiscard]] bool closed() const { return closed_; }
    // A message of the feed for this connection's backlog.
    void take_feed(std::uint64_t seq)
    {
        // seq is appended to a queue, so messages reach serve_feed in the order the producer made
        // them.
        feed_backlog_.push_back(seq);
        signal();
    }
    // Only wakes serve_feed, which then sees Impl::feed.over.
    void feed_over() { signal(); }

private:
    friend struct ServerCallbacks;

    // Wakes the script coroutine's current wait.
    void signal() { signal_.cancel(); }
    asio::awaitable<void> wait_signal();
    asio::awaitable<void> run_script();
    void report_delivery();
    asio::awaitable<void> serve_demo(const Step& step);
    asio::awaitable<void> pace_flood(std::uint64_t count, double rate);
    asio::awaitable<void> serve_feed(const Step& step);
    // Opens a stream for the data, waiting while the client allows no more; its id, or -1.
    asio::awaitable<std::int64_t> open_stream(Bytes data, bool fin);
    void on_control_data(std::span<const std::uint8_t> data);
    void note_subscription(const std::string& line);
    asio::awaitable<void> reply(std::string text);

    void flush();
    bool flush_datagram(ngtcp2_path_storage& storage, std::span<std::uint8_t> packet, ngtcp2_tstamp ts,
                        bool& sent);
    void arm_timer();
    void close_with(const ngtcp2_connection_close_error& error);
    void end();

    QuicRelayServer::Impl& server_;
    udp::endpoint remote_;
    std::size_t index_;
    asio::steady_timer timer_;
    asio::steady_timer signal_;

    ngtcp2_crypto_conn_ref conn_ref_{};
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;

    bool handshake_done_ = false;
    bool script_done_ = false;
    bool delivery_reported_ = false;
    bool silent_ = false;
    bool closed_ = false;
    bool subscribed_ = false;
    bool got_auth_ = false;
    // Symbol used for feed and demo messages until a subscribe line names another.
    std::string subscribed_symbol_ = "DEMO";
    bool luld_ = false;
    // Control-stream bytes after the last newline, kept until the rest of the line arrives.
    std::string control_in_;
    // The first bidirectional stream the client opens; -1 until one arrives.
    std::int64_t control_id_ = -1;

    std::map<std::int64_t, OutStream> out_;
    std::set<std::int64_t> reset_here_; // streams this side reset, not stopped by the client
    // Whole datagram payloads waiting to go. After the handshake they are sent before any stream
    // data.
    std::deque<Bytes> datagrams_;
    Bytes flood_payload_;
    // Datagrams still to send with flood_payload_. flush_datagram counts it down, and pace_flood
    // raises it as its clock allows.
    std::uint64_t flood_left_ = 0;
    // Passed to ngtcp2 with each datagram write attempt, one new value per call.
    std::uint64_t datagram_id_ = 0;
    // Feed sequence numbers not yet sent as streams.
    std::deque<std::uint64_t> feed_backlog_;
};

// Static functions ngtcp2 calls, each given the Connection as user_data through
// ngtcp2_conn_server_new. Being a friend lets them reach the private state.
struct ServerCallbacks {
    static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

    static int handshake_completed(ngtcp2_conn*, void* user_data)
    {
        auto& c = self(user_data);
        c.handshake_done_ = true;
        // flush sends no datagrams until handshake_done_ is set.
        c.server_.record(c.index_, [](SeenConnection& seen) { seen.handshake_done = true; });
        c.signal();
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user_data, void*)
    {
        auto& c = self(user_data);
        // Credit is given back at once for everything received, so the client is never held back
        // by flow control here.
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        // The first client bidirectional stream becomes the control stream. Data on any other
        // stream gets its credit back but is otherwise dropped.
        if (c.control_id_ == -1 && ngtcp2_is_bidi_stream(id))
            c.control_id_ = id;
        if (id == c.control_id_)
            c.on_control_data({data, length});
        return 0;
    }

    // Nothing is freed on acknowledgement; an OutStream is erased only when its stream closes.
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t, void*,
                                        void*)
    {
        return 0;
    }

    // A stream of ours closed with an error code was stopped by the client: ngtcp2 answers its
    // STOP_SENDING with a reset and tells us only here.
    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* user_data, void*)
    {
        auto& c = self(user_data);
        // The stream is done, so the buffer ngtcp2 pointed into can go.
        c.out_.erase(id);
        const bool reset_here = c.reset_here_.erase(id) > 0;
        // Records only our unidirectional streams that closed with an application code and that
        // this side did not reset. For example, a reset step with code 9 closes its stream, but
        // nothing is recorded for it.
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !ngtcp2_is_bidi_stream(id) &&
            !reset_here)
            c.server_.record(c.index_,
                             [code](SeenConnection& seen) { seen.stop_sending_codes.push_back(code); });
        return 0;
    }

    // The client raised the limit on our unidirectional streams, which wakes an open_stream that
    // was blocked.
    static int more_credit(ngtcp2_conn*, std::uint64_t, void* user_data)
    {
        self(user_data).signal();
        return 0;
    }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*)
    {
        fill_random(dest, length);
    }

    static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                 void*)
    {
        // ngtcp2 chooses the length. The stateless reset token is filled with random bytes as
        // well.
        fill_random(cid->data, length);
        cid->datalen = length;
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // Used by ngtcp2's crypto callbacks, which reach conn_ref_ through the GnuTLS session pointer
    // set in init.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref)
    {
        return static_cast<Connection*>(ref->user_data)->conn_;
    }
};

// Handles left non-null on a failed step are freed by the destructor. run_script is spawned only
// when every step succeeds.
bool Connection::init(const ngtcp2_pkt_hd& hd)
{
    const auto& options = server_.options;
    if (gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET) <
        0) {
        // gnutls_init failed, so there is no session for the destructor to deinit.
        session_ = nullptr;
        return false;
    }
    // Restricts the session to TLS 1.3, without compatibility mode.
    if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
        gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) < 0 ||
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, server_.credentials.handle) < 0)
        return false;
    // With MANDATORY the handshake fails when the client offers none of these protocols.
    // SERVER_PRECEDENCE picks by the order in options.alpn.
    if (!options.alpn.empty()) {
        std::vector<gnutls_datum_t> protocols;
        for (const auto& name : options.alpn)
            protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(name.data())),
                                 static_cast<unsigned>(name.size())});
        gnutls_alpn_set_protocols(session_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                  GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
    }
    // conn_ref_ lets the GnuTLS session find this connection's conn_ during the handshake.
    conn_ref_.get_conn = &ServerCallbacks::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &ServerCallbacks::rand;
    callbacks.get_new_connection_id = &ServerCallbacks::new_connection_id;
    callbacks.handshake_completed = &ServerCallbacks::handshake_completed;
    callbacks.recv_stream_data = &ServerCallbacks::recv_stream_data;
    callbacks.acked_stream_data_offset = &ServerCallbacks::acked_stream_data_offset;
    callbacks.stream_close = &ServerCallbacks::stream_close;
    // More unidirectional streams and more per-stream credit both wake the script coroutine, since
    // open_stream and serve_feed wait on signal_.
    callbacks.extend_max_local_streams_uni = &ServerCallbacks::more_credit;
    callbacks.extend_max_stream_data = [](ngtcp2_conn*, std::int64_t, std::uint64_t, void* user_data, void*) {
        ServerCallbacks::self(user_data).signal();
        return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now();
    // idle_timeout's count is taken as seconds and serves as both handshake and idle limit. For
    // example, a count of 30 gives 30 * NGTCP2_SECONDS.
    settings.handshake_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_SECONDS;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The client may open up to four bidirectional streams and no unidirectional ones. The byte
    // limits are only starting values, since recv_stream_data extends them as data arrives.
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = 256 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = static_cast<ngtcp2_duration>(options.idle_timeout.count()) * NGTCP2_SECONDS;
    // A non-zero size tells the client that DATAGRAM frames are accepted.
    params.max_datagram_frame_size = 65535;
    // The destination ID from the client's initial packet, echoed back in the transport
    // parameters.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    fill_random(params.stateless_reset_token, sizeof(params.stateless_reset_token));

    ngtcp2_cid scid{};
    scid.datalen = scid_length;
    fill_random(scid.data, scid.datalen);

    ngtcp2_path path{
        {const_cast<sockaddr*>(server_.local.data()), static_cast<ngtcp2_socklen>(server_.local.size())},
        {const_cast<sockaddr*>(remote_.data()), static_cast<ngtcp2_socklen>(remote_.size())},
        nullptr};
    // The client's source ID becomes the peer ID, and this object is passed as the user_data every
    // callback receives.
    if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        conn_ = nullptr;
        return false;
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    // The script starts now but waits in run_script until the client's second control line.
    asio::co_spawn(server_.io, run_script(), asio::detached);
    return true;
}

void Connection::on_packet(std::span<const std::uint8_t> packet, const udp::endpoint& from)
{
    // After close or silence every packet is dropped, so a silent server no longer acknowledges
    // anything.
    if (closed_ || silent_)
        return;
    ngtcp2_path path{
        {const_cast<sockaddr*>(server_.local.data()), static_cast<ngtcp2_socklen>(server_.local.size())},
        {const_cast<sockaddr*>(from.data()), static_cast<ngtcp2_socklen>(from.size())},
        nullptr};
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &info, packet.data(), packet.size(), now());
    // DRAINING means the client sent CONNECTION_CLOSE. Only application-level codes and reasons
    // are recorded; a transport close ends the connection without a record.
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error error;
        ngtcp2_conn_get_connection_close_error(conn_, &error);
        if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
            std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
            server_.record(index_, [&](SeenConnection& seen) {
                seen.closed_by_client_code = error.error_code;
                seen.closed_by_client_reason = reason;
            });
        }
        end();
        return;
    }
    if (rv != 0) {
        ngtcp2_connection_close_error error;
        // A TLS failure is answered with its alert; any other library error closes with that error
        // code.
        if (rv == NGTCP2_ERR_CRYPTO)
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &error, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        else
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
        close_with(error);
        return;
    }
    // Sends acknowledgements and handshake data and rearms the timer.
    flush();
}

// The wait's error is ignored because cancellation is the normal wake-up. Resetting the expiry
// first matters if an earlier wait on this timer had changed it.
asio::awaitable<void> Connection::wait_signal()
{
    boost::system::error_code ec;
    signal_.expires_at(asio::steady_timer::time_point::max());
    co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::int64_t> Connection::open_stream(Bytes data, bool fin)
{
    // keep holds the connection alive across suspensions, even after forget removes it from the
    // map.
    auto keep = shared_from_this();
    std::int64_t id = -1;
    for (;;) {
        if (closed_ || silent_)
            co_return -1;
        const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == 0)
            break;
        // Any error other than reaching the client's stream limit gives -1 at once.
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
            co_return -1;
        co_await wait_signal(); // until the client allows another stream
    }
    // Stored before flush, so ngtcp2 writes from this buffer. It stays until stream_close erases
    // the entry.
    out_[id] = OutStream{.data = std::move(data), .fin = fin};
    flush();
    co_return id;
}

void Connection::note_subscription(const std::string& line)
{
    // Parsed without exceptions: a line that is not JSON yields a discarded value, which fails
    // is_object.
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("symbol") || !request["symbol"].is_string())
        return;
    const auto action = request.value("action", std::string());
    // "subscribe" changes the symbol, and "subscribe_luld" only sets luld_, though it still needs
    // a string symbol. Other actions are ignored.
    if (action == "subscribe")
        subscribed_symbol_ = request["symbol"].get<std::string>();
    else if (action == "subscribe_luld")
        luld_ = true;
}

// Splits control bytes into newline-ended lines and records each line. The first line is treated
// as authentication and answered. Every later line is read as a subscription, and the first of
// those releases run_script even if it is not a subscribe.
void Connection::on_control_data(std::span<const std::uint8_t> data)
{
    control_in_.append(reinterpret_cast<const char*>(data.data()), data.size());
    for (auto newline = control_in_.find('\n'); newline != std::string::npos;
         newline = control_in_.find('\n')) {
        std::string line = control_in_.substr(0, newline);
        control_in_.erase(0, newline + 1);
        server_.record(index_, [&](SeenConnection& seen) { seen.lines.push_back(line); });
        if (!got_auth_) {
            got_auth_ = true;
            const auto& script = server_.script;
            // For example, with refuse_from 2, connections 0 and 1 get the reply, while connection
            // 2 and every later one get the refusal text.
            const bool refused = script.refuse_from && index_ >= *script.refuse_from;
            asio::co_spawn(server_.io, reply(refused ? script.refusal : script.reply.value_or("")),
                           asio::detached);
        } else {
            note_subscription(line);
            if (!subscribed_) {
                subscribed_ = true;
                signal();
            }
        }
    }
}

// Waits reply_delay, then writes text on the control stream, with FIN when finish_control is set.
// Empty text without finish_control sends nothing, and with it sends a bare FIN.
asio::awaitable<void> Connection::reply(std::string text)
{
    auto keep = shared_from_this();
    if (server_.script.reply_delay.count() > 0) {
        asio::steady_timer delay(server_.io, server_.script.reply_delay);
        boost::system::error_code ec;
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (closed_ || silent_)
        co_return;
    if (text.empty() && !server_.script.finish_control)
        co_return;
    // control_id_ is already set, because the line being answered arrived on that stream.
    auto& out = out_[control_id_];
    out.data.assign(text.begin(), text.end());
    out.fin = server_.script.finish_control;
    flush();
}

// Waits for the subscription, then plays the steps in order. Stream and reset steps wait until
// their stream is opened. A demo step runs until the connection ends and returns without setting
// script_done_, so delivery is never reported for it.
asio::awaitable<void> Connection::run_script()
{
    auto keep = shared_from_this();
    while (!subscribed_ && !closed_)
        co_await wait_signal();
    for (const auto& step : server_.script.steps) {
        if (closed_ || silent_)
            co_return;
        switch (step.kind) {
        case Step::Kind::datagram:
            // The payload is copied into the queue and sent by this flush or a later one.
            datagrams_.push_back(step.bytes);
            flush();
            break;
        case Step::Kind::stream:
            co_await open_stream(step.bytes, step.fin);
            break;
        case Step::Kind::reset:
            // Opened without FIN so that the reset is what ends it. reset_here_ keeps stream_close
            // from recording it as a client stop.
            if (const auto id = co_await open_stream(step.bytes, false); id >= 0 && !closed_) {
                reset_here_.insert(id);
                ngtcp2_conn_shutdown_stream_write(conn_, id, step.code);
                flush();
            }
            break;
        case Step::Kind::pause: {
            asio::steady_timer delay(server_.io, step.delay);
            boost::system::error_code ec;
            co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            break;
        }
        case Step::Kind::close: {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_application_error(
                &error, step.code, reinterpret_cast<const std::uint8_t*>(step.reason.data()),
                step.reason.size());
            close_with(error);
            co_return;
        }
        case Step::Kind::silence:
            // Sending stops for good and the ngtcp2 timer is dropped, so nothing is retransmitted
            // and the idle timeout is not handled here.
            silent_ = true;
            timer_.cancel();
            co_return;
        case Step::Kind::flood:
            flood_payload_ = step.bytes;
            // With a positive rate, pace_flood releases datagrams over time. Otherwise the whole
            // count is queued at once, and the loop waits until flush_datagram has sent the last
            // one.
            if (step.rate > 0) {
                co_await pace_flood(step.count, step.rate);
                break;
            }
            flood_left_ = step.count;
            flush();
            while (flood_left_ > 0 && !closed_)
                co_await wait_signal();
            break;
        case Step::Kind::feed:
            co_await serve_feed(step);
            break;
        case Step::Kind::demo:
            co_await serve_demo(step);
            co_return;
        }
    }
    // report_delivery can now record once everything queued has gone out and been acknowledged.
    script_done_ = true;
    flush();
}

// Each 1 ms tick releases floor(elapsed * rate) datagrams, capped at count, minus those already
// released. For example, rate 1000 after 2.5 ms gives 2 due in total. The loop runs until
// everything is released and sent, or until close or silence.
asio::awaitable<void> Connection::pace_flood(std::uint64_t count, double rate)
{
    auto keep = shared_from_this();
    // Released by the clock rather than by a fixed gap per datagram, so that a late tick sends
    // what fell due meanwhile and the rate holds on average.
    constexpr auto tick = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(server_.io);
    std::uint64_t released = 0;
    boost::system::error_code ec;
    while (!closed_ && !silent_ && (released < count || flood_left_ > 0)) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const auto due = std::min(count, static_cast<std::uint64_t>(elapsed.count() * rate));
        if (due > released) {
            flood_left_ += due - released;
            released = due;
            flush();
        }
        timer.expires_after(tick);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

// Joins the shared producer, then sends each queued sequence number as a framed trade on its own
// unidirectional stream with FIN. Returns once the backlog is empty and the feed is over.
asio::awaitable<void> Connection::serve_feed(const Step& step)
{
    auto keep = shared_from_this();
    server_.join_feed(keep, step);
    for (;;) {
        if (closed_ || silent_)
            co_return;
        if (feed_backlog_.empty()) {
            if (server_.feed.over)
                co_return;
            co_await wait_signal();
            continue;
        }
        const std::uint64_t seq = feed_backlog_.front();
        feed_backlog_.pop_front();
        // The trade's size carries the sequence number, so seq 5 arrives as size 5.
        const auto envelope =
            encode_envelope({.seq = seq,
                             .message = vexmoor::TradeMessage{.symbol = subscribed_symbol_,
                                                              .time = "09:30:00",
                                                              .price = 100.0,
                                                              .size = static_cast<std::int64_t>(seq),
                                                              .exchange = "NSDQ"}});
        co_await open_stream(Step::frame(envelope).bytes, true);
    }
}

// DemoMarket gets step.count + index_, for example 7 + 2 = 9 on the third connection, so each
// connection gets a different value. The opening messages go as streams first. Then, every
// step.delay, one message follows until the connection ends.
asio::awaitable<void> Connection::serve_demo(const Step& step)
{
    auto keep = shared_from_this();
    // A moment for a subscribe_luld line right behind the subscribe line.
    asio::steady_timer delay(server_.io, std::chrono::milliseconds(50));
    boost::system::error_code ec;
    co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    DemoMarket market(subscribed_symbol_, step.count + index_);
    for (const auto& envelope : market.opening(luld_))
        co_await open_stream(Step::frame(encode_envelope(envelope)).bytes, true);
    while (!closed_ && !silent_) {
        // A pause first, so that the opening's streams are read before a change's datagram can
        // overtake them, which the client would count as lost messages.
        delay.expires_after(step.delay);
        co_await delay.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (closed_ || silent_)
            break;
        const auto envelope = market.next(luld_);
        // Depth changes travel as datagrams and every other message kind as a framed stream.
        if (std::holds_alternative<vexmoor::DepthMessage>(envelope.message)) {
            datagrams_.push_back(encode_envelope(envelope));
            flush();
        } else {
            co_await open_stream(Step::frame(encode_envelope(envelope)).bytes, true);
        }
    }
}

bool Connection::flush_datagram(ngtcp2_path_storage& storage, std::span<std::uint8_t> packet,
                                ngtcp2_tstamp ts, bool& sent)
{
    // Returns false when nothing more can go now (congestion or an error).
    const bool flooding = datagrams_.empty();
    const Bytes& payload = flooding ? flood_payload_ : datagrams_.front();
    ngtcp2_vec data{const_cast<std::uint8_t*>(payload.data()), payload.size()};
    int accepted = 0;
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n =
        ngtcp2_conn_writev_datagram(conn_, &storage.path, &info, packet.data(), packet.size(), &accepted,
                                    NGTCP2_WRITE_DATAGRAM_FLAG_MORE, datagram_id_++, &data, 1, ts);
    // accepted can be set even when the packet is not finished yet, so the counts are updated
    // before n is checked.
    if (accepted) {
        if (flooding) {
            if (--flood_left_ == 0)
                signal();
        } else {
            datagrams_.pop_front();
        }
    }
    // The packet still has room, and the MORE flag lets the next call add to it.
    if (n == NGTCP2_ERR_WRITE_MORE)
        return true;
    if (n < 0) {
        // For the flood payload the same error closes the connection, since dropping it would
        // leave flood_left_ stuck.
        if (n == NGTCP2_ERR_INVALID_ARGUMENT && !flooding) {
            datagrams_.pop_front(); // too large for the client: dropped, as a relay would
            return true;
        }
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
        close_with(error);
        return false;
    }
    // Zero means congestion or pacing allows no packet right now.
    if (n == 0)
        return false;
    server_.send(remote_, {packet.data(), static_cast<std::size_t>(n)});
    sent = true;
    return true;
}

// Packs everything ngtcp2 will send into packets of at most 1500 bytes, or less when the path
// allows less. Datagrams go first once the handshake is done. Then comes the lowest-id stream with
// unsent data or FIN, and finally a call with no stream, which still sends acknowledgements and
// control frames.
void Connection::flush()
{
    if (closed_ || silent_ || !conn_)
        return;
    std::array<std::uint8_t, 1500> buffer; // NOLINT: written by ngtcp2
    const std::span<std::uint8_t> packet(
        buffer.data(), std::min(buffer.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_)));
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    const ngtcp2_tstamp ts = now();
    // Streams that cannot take more data are left out until this flush ends, so one blocked stream
    // does not stop the others.
    std::vector<std::int64_t> skipped;

    // The guard caps the number of loop passes in one flush.
    for (int guard = 0; guard < 100000 && !closed_; ++guard) {
        if (handshake_done_ && (!datagrams_.empty() || flood_left_ > 0)) {
            bool sent = false;
            if (flush_datagram(storage, packet, ts, sent))
                continue;
            break;
        }
        OutStream* stream = nullptr;
        std::int64_t id = -1;
        for (auto& [sid, out] : out_) {
            if (std::ranges::find(skipped, sid) != skipped.end())
                continue;
            if (out.written < out.data.size() || (out.fin && !out.fin_written)) {
                stream = &out;
                id = sid;
                break;
            }
        }
        ngtcp2_vec data{};
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (stream) {
            data = {stream->data.data() + stream->written, stream->data.size() - stream->written};
            if (stream->fin)
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        ngtcp2_pkt_info info{};
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &storage.path, &info, packet.data(), packet.size(), &accepted,
                                      flags, id, stream ? &data : nullptr, stream ? 1 : 0, ts);
        // Counted even when n is WRITE_MORE, since that data is already in the unfinished packet.
        if (stream && accepted >= 0) {
            stream->written += static_cast<std::uint64_t>(accepted);
            if (stream->fin && stream->written == stream->data.size())
                stream->fin_written = true;
        }
        if (n == NGTCP2_ERR_WRITE_MORE)
            continue;
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
            skipped.push_back(id);
            continue;
        }
        if (n < 0) {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(n), nullptr, 0);
            close_with(error);
            return;
        }
        // Zero means there is nothing left to send, or it is not allowed yet.
        if (n == 0)
            break;
        server_.send(remote_, {packet.data(), static_cast<std::size_t>(n)});
    }
    report_delivery();
    arm_timer();
}

void Connection::report_delivery()
{
    // Records script_delivered at most once, and only after the script has finished, no datagram
    // or flood remains, every open stream is written through its FIN, and no bytes are in flight.
    // Streams already closed were erased from out_ and are not counted.
    if (!script_done_ || delivery_reported_ || !datagrams_.empty() || flood_left_ > 0)
        return;
    const auto written = [](const auto& entry) {
        const OutStream& out = entry.second;
        return out.written == out.data.size() && (!out.fin || out.fin_written);
    };
    if (!std::ranges::all_of(out_, written))
        return;
    ngtcp2_conn_stat stat{};
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.bytes_in_flight > 0)
        return;
    delivery_reported_ = true;
    server_.record(index_, [](SeenConnection& seen) { seen.script_delivered = true; });
}

void Connection::arm_timer()
{
    if (closed_ || silent_)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // UINT64_MAX means ngtcp2 has no deadline, so no timer is set.
    if (expiry == UINT64_MAX)
        return;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    // A weak pointer, so a pending timer does not keep a forgotten connection alive. Cancellation
    // arrives as ec and is ignored.
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_ || self->silent_)
            return;
        if (int rv = ngtcp2_conn_handle_expiry(self->conn_, now()); rv != 0) {
            self->end(); // idle, or a fatal time-out: nothing to send
            return;
        }
        self->flush();
    });
}

void Connection::close_with(const ngtcp2_connection_close_error& error)
{
    // Sends at most one CONNECTION_CLOSE, then ends the connection even if that write failed.
    if (closed_)
        return;
    std::array<std::uint8_t, 1500> packet; // NOLINT: written by ngtcp2
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &storage.path, &info, packet.data(),
                                                              packet.size(), &error, now());
    if (n > 0)
        server_.send(remote_, {packet.data(), static_cast<std::size_t>(n)});
    end();
}

void Connection::end()
{
    // Idempotent, so close paths that meet end up here only once.
    if (closed_)
        return;
    closed_ = true;
    timer_.cancel();
    // Wakes every coroutine waiting on signal_, so each sees closed_ and returns.
    signal();
    server_.record(index_, [](SeenConnection& seen) { seen.closed = true; });
    // Unlink later: this may run inside a handler that reached us through the map.
    asio::post(server_.io,
               [&server = server_, remote = remote_, keep = shared_from_this()] { server.forget(remote); });
}

// ---- the server --------------------------------------------------------------------------------

QuicRelayServer::Impl::Impl(QuicServerOptions options_, Script script_)
    : options(std::move(options_)), script(std::move(script_)),
      credentials(options.cert_file, options.key_file), socket(io)
{
    // These asio calls throw on failure, so a bad listen address fails the constructor.
    socket.open(options.listen.protocol());
    socket.bind(options.listen);
    boost::system::error_code ignored;
    // Larger kernel buffers are asked for so bursts such as floods lose fewer packets. If the
    // system refuses, the server continues with its defaults.
    socket.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ignored);
    // Read back after bind, so a listen port of 0 reports the port the system chose.
    local = socket.local_endpoint();
    // The first read wait is queued before the io thread starts, so io.run() has work and does not
    // return at once.
    wait_readable();
    thread = std::jthread([this] { io.run(); });
}

QuicRelayServer::Impl::~Impl()
{
    // Stops the loop and joins its thread before the connections are cleared, so no handler runs
    // while they are destroyed.
    io.stop();
    if (thread.joinable())
        thread.join();
    connections.clear();
}

void QuicRelayServer::Impl::record(std::size_t index, const std::function<void(SeenConnection&)>& change)
{
    {
        std::lock_guard lock(seen_mutex);
        change(seen.each.at(index));
    }
    seen_changed.notify_all();
}

// Gives each accepted initial packet the next index into seen.each, even if init fails afterwards.
std::size_t QuicRelayServer::Impl::add_connection()
{
    std::size_t index = 0;
    {
        std::lock_guard lock(seen_mutex);
        ++seen.connections;
        seen.each.emplace_back();
        index = seen.each.size() - 1;
    }
    seen_changed.notify_all();
    return index;
}

void QuicRelayServer::Impl::send(const udp::endpoint& to, std::span<const std::uint8_t> packet)
{
    // Send errors are ignored and the packet is simply lost, as UDP would lose it.
    boost::system::error_code ignored;
    socket.send_to(asio::buffer(packet.data(), packet.size()), to, 0, ignored);
}

void QuicRelayServer::Impl::forget(const udp::endpoint& remote)
{
    // Erases only if the entry is still closed. A new connection that replaced it at the same
    // endpoint is not closed and so stays.
    if (auto found = connections.find(remote); found != connections.end() && found->second->closed())
        connections.erase(found);
}

// The first feed step's count and rate start the single producer, and later feed steps only add
// takers. A taker gets only the messages made after it joins.
void QuicRelayServer::Impl::join_feed(const std::shared_ptr<Connection>& taker, const Step& step)
{
    feed.takers.push_back(taker);
    if (!feed.started) {
        feed.started = true;
        asio::co_spawn(io, produce_feed(step.count, step.rate), asio::detached);
    }
}

// Makes sequence numbers 1 to count on a 1 ms clock and gives each one to every live taker. For
// example, rate 500 after 10 ms makes 5 due, so seqs 1 to 5 go out. If the timer wait fails, it
// returns without setting feed.over.
asio::awaitable<void> QuicRelayServer::Impl::produce_feed(std::uint64_t count, double rate)
{
    // By the clock, like a paced flood: a late tick makes what fell due meanwhile.
    constexpr auto tick = std::chrono::milliseconds(1);
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer timer(io);
    std::uint64_t made = 0;
    boost::system::error_code ec;
    while (made < count) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        const auto due = std::min(count, static_cast<std::uint64_t>(elapsed.count() * rate));
        // Dead and closed takers are pruned first, so the lock() calls below always find a live
        // connection.
        std::erase_if(feed.takers, [](const auto& weak) {
            const auto taker = weak.lock();
            return !taker || taker->closed();
        });
        for (; made < due; ++made)
            for (const auto& weak : feed.takers)
                weak.lock()->take_feed(made + 1);
        timer.expires_after(tick);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
    }
    // Every remaining taker is woken, so each serve_feed can finish its backlog and return.
    feed.over = true;
    for (const auto& weak : feed.takers)
        if (const auto taker = weak.lock())
            taker->feed_over();
}

// Waits only for readability; on_readable then reads directly with non-blocking recvfrom. After an
// error the wait is not queued again, so reading stops.
void QuicRelayServer::Impl::wait_readable()
{
    socket.async_wait(udp::socket::wait_read, [this](boost::system::error_code ec) {
        if (!ec)
            on_readable();
    });
}

void QuicRelayServer::Impl::on_readable()
{
    std::array<std::uint8_t, max_packet> buffer; // NOLINT: filled by recvfrom
    // Reads at most 64 datagrams per wake-up, then queues a new wait so other handlers get a turn.
    for (int count = 0; count < 64; ++count) {
        sockaddr_storage from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = ::recvfrom(socket.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            // EINTR is retried. Any other error, such as no more data, ends this batch.
            if (errno == EINTR)
                continue;
            break;
        }
        udp::endpoint sender;
        // Copies the sender's socket address into an asio endpoint, so it can serve as the map
        // key.
        std::memcpy(sender.data(), &from, std::min<std::size_t>(from_length, sender.capacity()));
        sender.resize(from_length);
        const std::span<const std::uint8_t> packet(buffer.data(), static_cast<std::size_t>(n));

        auto found = connections.find(sender);
        // A packet from an unknown or closed endpoint starts a connection only if ngtcp2_accept
        // takes it as a valid initial. Anything else is dropped.
        if (found == connections.end() || found->second->closed()) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0)
                continue;
            // add_connection runs before init, so a connection whose init fails still gets an
            // entry in Seen.
            auto connection = std::make_shared<Connection>(*this, sender, add_connection());
            if (!connection->init(hd))
                continue;
            found = connections.insert_or_assign(sender, std::move(connection)).first;
        }
        // The local copy keeps the connection alive while on_packet runs, even if end() schedules
        // its removal.
        auto connection = found->second;
        connection->on_packet(packet, sender);
    }
    wait_readable();
}

// ---- public face -------------------------------------------------------------------------------

Step Step::frame(const Bytes& payload)
{
    // Prefixes the payload with its length as four big-endian bytes. For example, a 300-byte
    // payload starts with 00 00 01 2C. The result is a stream step with FIN.
    const auto length = static_cast<std::uint32_t>(payload.size());
    Bytes bytes{static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return stream(std::move(bytes), true);
}

// Starts listening and the io thread right away, and throws if the credentials or the socket setup
// fail.
QuicRelayServer::QuicRelayServer(QuicServerOptions options, Script script)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(script)))
{}

QuicRelayServer::~QuicRelayServer() = default;

udp::endpoint QuicRelayServer::endpoint() const
{
    // Set once in Impl's constructor, so it can be read from any thread.
    return impl_->local;
}

Seen QuicRelayServer::seen() const
{
    std::lock_guard lock(impl_->seen_mutex);
    // Returns a copy taken under the lock, so later changes do not affect the caller.
    return impl_->seen;
}

bool QuicRelayServer::wait_for(const std::function<bool(const Seen&)>& done,
                               std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->seen_mutex);
    // done is tested under the lock at the start and after each record or add_connection. The
    // result is true once done holds, or done's final result when the timeout expires.
    return impl_->seen_changed.wait_for(lock, timeout, [&] { return done(impl_->seen); });
}

} // namespace relay_sim
