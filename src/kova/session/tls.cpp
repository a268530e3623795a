#include "kova/session/tls.hpp"

#include <cstdlib>
#include <filesystem>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kova::session {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// The trust bundles distributions keep. A wheel carries its own OpenSSL, whose
// built-in location is the build machine's: where that holds nothing, the
// first of these that exists is used.
constexpr const char* kSystemBundles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                    // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // newer RHEL
    "/etc/ssl/ca-bundle.pem",                              // openSUSE
    "/etc/ssl/cert.pem",                                   // others
};

// The system's trust store: OpenSSL's own default (honouring SSL_CERT_FILE
// and SSL_CERT_DIR), and a distribution's bundle when that default is missing.
void use_system_store(ssl::context& ctx, boost::system::error_code& ec) {
    ctx.set_default_verify_paths(ec);
    if (ec) return;
    if (std::getenv(X509_get_default_cert_file_env()) || std::getenv(X509_get_default_cert_dir_env())) return;
    std::error_code fs;
    if (std::filesystem::exists(X509_get_default_cert_file(), fs)) return;
    for (const char* bundle : kSystemBundles) {
        if (!std::filesystem::exists(bundle, fs)) continue;
        boost::system::error_code ignored;
        ctx.load_verify_file(bundle, ignored);
        if (!ignored) return;
    }
}

ConfigError invalid(std::string detail) { return ConfigError{ConfigError::Kind::InvalidTls, std::move(detail)}; }

std::string load_error(const char* what, const std::string& file, const boost::system::error_code& ec) {
    return std::string("cannot load the ") + what + " '" + file + "': " + ec.message();
}

bool is_address(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// The handshake's error as the user should read it.
std::string handshake_failure(TlsStream& stream, const boost::system::error_code& ec, const std::string& host) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return "TLS handshake failed: the server closed the connection (does it speak TLS?)";
    if (ec.category() != asio::error::get_ssl_category()) return "TLS handshake failed: " + ec.message();
    switch (ERR_GET_REASON(static_cast<unsigned long>(ec.value()))) {
        case SSL_R_CERTIFICATE_VERIFY_FAILED: {
            const long result = SSL_get_verify_result(stream.native_handle());
            if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH)
                return "host name mismatch: the server's certificate is not valid for '" + host + "'";
            return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
        }
        // What a server answering in anything but TLS records comes to.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_UNKNOWN_PROTOCOL:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
#ifdef SSL_R_RECORD_LAYER_FAILURE
        case SSL_R_RECORD_LAYER_FAILURE:
#endif
            return "server does not speak TLS (" + ec.message() + ")";
        default: break;
    }
    return "TLS handshake failed: " + ec.message();
}

}  // namespace

Result<std::shared_ptr<ssl::context>, ConfigError> make_tls_context(const TlsConfig& tls) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    if (tls.verification() != TlsMode::Require) {
        if (tls.ca_file) {
            ctx->load_verify_file(*tls.ca_file, ec);
            if (ec) return fail(invalid(load_error("CA file", *tls.ca_file, ec)));
        } else {
            use_system_store(*ctx, ec);
            if (ec) return fail(invalid("cannot use the system's trust store: " + ec.message()));
        }
    }
    if (tls.cert_file && tls.key_file) {
        // Keys are taken unencrypted: without a callback of ours OpenSSL would
        // ask for a pass phrase on the terminal, blocking the caller.
        ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
        ctx->use_certificate_chain_file(*tls.cert_file, ec);
        if (ec) return fail(invalid(load_error("client certificate", *tls.cert_file, ec)));
        ctx->use_private_key_file(*tls.key_file, ssl::context::pem, ec);
        if (ec) return fail(invalid(load_error("client key", *tls.key_file, ec)));
        if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
            return fail(invalid("the client key '" + *tls.key_file + "' does not match its certificate"));
    }
    return ctx;
}

asio::awaitable<Result<void, std::string>> tls_handshake(TlsStream& stream, TlsMode mode, const std::string& host_name) {
    SSL* ssl_handle = stream.native_handle();
    const bool address = is_address(host_name);
    // SNI names hosts only, never addresses.
    if (!address && SSL_set_tlsext_host_name(ssl_handle, host_name.c_str()) != 1)
        co_return fail(std::string("TLS setup failed: cannot set the server name"));
    boost::system::error_code ec;
    stream.set_verify_mode(mode == TlsMode::Require ? ssl::verify_none : ssl::verify_peer, ec);
    if (mode == TlsMode::VerifyFull) {
        // OpenSSL's own check fails the chain with a result of its own, told
        // apart below. Only the subject alternative names count: a name that
        // shows only in the subject's common name is not a verified host.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host_name.c_str())
                                : X509_VERIFY_PARAM_set1_host(param, host_name.c_str(), host_name.size());
        if (set != 1) co_return fail(std::string("TLS setup failed: cannot set the host name to verify"));
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return fail(handshake_failure(stream, hec, host_name));
    co_return Result<void, std::string>{};
}

}  // namespace kova::session
