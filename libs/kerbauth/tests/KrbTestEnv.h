#pragma once
// A private Kerberos configuration in a temporary folder: krb5.conf naming
// the realm TEST.LOOP with its KDC on 127.0.0.1, and the environment that
// points the krb5 library at it. Nothing of the machine's own configuration
// is read.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "libs/kerbauth/src/Kerberos.h"
#include "testing/Ports.h"

namespace kerbtest {

namespace fs = std::filesystem;

inline constexpr const char* kRealm = "TEST.LOOP";

// The message of the KerberosException the action raises (its ErrorCode
// into *code), or "<nothing raised>".
inline std::string raisedMessage(const std::function<void()>& action, int32_t* code = nullptr) {
    try {
        action();
    } catch (const KerberosException& e) {
        if (code) *code = e.ErrorCode();
        return e.Message();
    }
    return "<nothing raised>";
}

class KrbTestEnv {
public:
    KrbTestEnv() {
        std::string tmpl = (fs::temp_directory_path() / "quorvel-krb-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        dir_ = tmpl;
        ::setenv("KRB5_CONFIG", (dir_ / "krb5.conf").c_str(), 1);
        ::setenv("KRB5_KDC_PROFILE", (dir_ / "kdc.conf").c_str(), 1);
        ::setenv("KRB5RCACHEDIR", dir_.c_str(), 1);
        ::setenv("KRB5CCNAME", userCache().c_str(), 1);
        ::unsetenv("KRB5_KTNAME");
        ::unsetenv("KRB5_CLIENT_KTNAME");
        ::unsetenv("KRB5_TRACE");
        writeConfig(1);
        // The product cache of this test, whatever a constructor sets.
        productCache_ = "FILE:" + (dir_ / "product_cc").string();
    }
    ~KrbTestEnv() {
        std::error_code ec;
        if (!std::getenv("QUORVEL_KEEP_TEST_ROOT")) fs::remove_all(dir_, ec);
    }
    KrbTestEnv(const KrbTestEnv&) = delete;
    KrbTestEnv& operator=(const KrbTestEnv&) = delete;

    // krb5.conf with the KDC on this port (TCP and UDP).
    void writeConfig(int port) const {
        std::ofstream conf(dir_ / "krb5.conf");
        conf << "[libdefaults]\n"
             << "  default_realm = " << kRealm << "\n"
             << "  dns_lookup_realm = false\n"
             << "  dns_lookup_kdc = false\n"
             << "  rdns = false\n"
             << "  dns_canonicalize_hostname = false\n"
             << "  udp_preference_limit = 1\n"
             << "  kdc_timeout = 5000\n"
             << "  max_retries = 1\n"
             << "  default_ccache_name = " << userCache() << "\n"
             << "[realms]\n"
             << "  " << kRealm << " = {\n"
             << "    kdc = 127.0.0.1:" << port << "\n"
             << "  }\n";
    }

    const fs::path& dir() const { return dir_; }
    // The user's default cache (the stand-in of the logon cache).
    std::string userCache() const { return "FILE:" + (dir_ / "user_cc").string(); }
    const std::string& productCache() const { return productCache_; }
    // Points every client of the process at this test's product cache.
    void useProductCache() const {
        std::snprintf(KerberosClient::cache_name, KerberosClient::kCacheNameSize, "%s", productCache_.c_str());
    }

private:
    fs::path dir_;
    std::string productCache_;
};

}  // namespace kerbtest
