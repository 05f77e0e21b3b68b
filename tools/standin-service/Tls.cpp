/*
 * Prepares the server's TLS context with the main certificate and, when a second identity is
 * given, a second context that is switched to during the handshake if the client names the
 * untrusted host. Both contexts get the same version policy. Each failing step leaves its reason
 * in error_ and ends the setup.
 */
#include "Tls.h"

#include <openssl/err.h>

#include <utility>

#include "Hosts.h"

namespace standin {

namespace {

// ERR_get_error removes what it returns, so the loop empties this thread's queue and old errors do
// not show up in a later message.
std::string openSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text.empty() ? "unknown TLS error" : text;
}

bool applyPolicy(SSL_CTX& context, TlsSetup::Versions versions) {
    SSL_CTX_set_options(&context,
                        SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
    if (versions == TlsSetup::Versions::Modern) {
        // The application demands TLS 1.2 or later of the real service; the
        // stand-in holds clients to the same floor.
        return SSL_CTX_set_min_proto_version(&context, TLS1_2_VERSION) == 1;
    }
    // A server stuck on TLS 1.0 and 1.1, whose SHA-1 suites OpenSSL only
    // offers at security level 0.
    SSL_CTX_set_security_level(&context, 0);
    // The floor and the ceiling together confine the server to the two old versions; the modern
    // case sets a floor alone and leaves newer versions open.
    return SSL_CTX_set_min_proto_version(&context, TLS1_VERSION) == 1 &&
           SSL_CTX_set_max_proto_version(&context, TLS1_1_VERSION) == 1 &&
           SSL_CTX_set_cipher_list(&context, "DEFAULT@SECLEVEL=0") == 1;
}

}  // namespace

TlsSetup::TlsSetup(TlsIdentity identity, std::optional<TlsIdentity> untrusted,
                   std::string untrustedHost, Versions versions)
    : identity_(std::move(identity)),
      untrusted_(std::move(untrusted)),
      untrustedHost_(std::move(untrustedHost)),
      versions_(versions) {}

bool TlsSetup::loadIdentity(SSL_CTX& context, const TlsIdentity& identity) {
    if (SSL_CTX_use_certificate_chain_file(&context, identity.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&context, identity.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&context) != 1) {
        error_ = identity.certificateFile + " / " + identity.keyFile + ": " + openSslErrors();
        return false;
    }
    return true;
}

bool TlsSetup::configure(SSL_CTX& context) {
    // Goes before the certificates, because OpenSSL measures them against the context's security
    // level as they are loaded.
    if (!applyPolicy(context, versions_)) {
        error_ = openSslErrors();
        return false;
    }
    if (!loadIdentity(context, identity_)) {
        return false;
    }
    if (!untrusted_) {
        return true;
    }
    untrustedContext_.reset(SSL_CTX_new(TLS_server_method()));
    if (!untrustedContext_) {
        error_ = openSslErrors();
        return false;
    }
    if (!applyPolicy(*untrustedContext_, versions_)) {
        error_ = openSslErrors();
        return false;
    }
    if (!loadIdentity(*untrustedContext_, *untrusted_)) {
        return false;
    }
    // Registered last, when the second context is complete, so the callback never switches to a
    // missing one. The context keeps a bare pointer to this object, which must therefore stay in
    // place as long as handshakes can happen.
    SSL_CTX_set_tlsext_servername_callback(&context, &TlsSetup::onServerName);
    SSL_CTX_set_tlsext_servername_arg(&context, this);
    return true;
}

int TlsSetup::onServerName(SSL* ssl, int*, void* self) {
    const auto& setup = *static_cast<TlsSetup*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A client that sends no server name, or another one, stays on the main certificate. The
    // result is OK either way, so the handshake goes on and the client judges the certificate
    // itself.
    if (name != nullptr && sameHost(name, setup.untrustedHost_)) {
        SSL_set_SSL_CTX(ssl, setup.untrustedContext_.get());
    }
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace standin
