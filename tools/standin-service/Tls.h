#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>

namespace standin {

// A certificate chain and its private key, as PEM files.
struct TlsIdentity {
    std::string certificateFile;
    std::string keyFile;
};

// The TLS side of the stand-in: one identity for every host, and another one,
// chosen by the client's server name, for the untrusted host.
class TlsSetup {
public:
    // Which protocol versions a listener offers: the floor the application
    // demands, or only the old ones that it must refuse.
    enum class Versions { Modern, LegacyOnly };

    TlsSetup(TlsIdentity identity, std::optional<TlsIdentity> untrusted, std::string untrustedHost,
             Versions versions = Versions::Modern);

    // Prepares the server's context; false, with the reason in error(), when a
    // file does not load. Keeps the untrusted host's context alive for as
    // long as this object lives.
    bool configure(SSL_CTX& context);

    const std::string& error() const { return error_; }

private:
    struct ContextDeleter {
        void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    };
    using UniqueContext = std::unique_ptr<SSL_CTX, ContextDeleter>;

    bool loadIdentity(SSL_CTX& context, const TlsIdentity& identity);
    static int onServerName(SSL* ssl, int* alert, void* self);

    TlsIdentity identity_;
    std::optional<TlsIdentity> untrusted_;
    std::string untrustedHost_;
    Versions versions_;
    UniqueContext untrustedContext_;
    std::string error_;
};

}  // namespace standin
