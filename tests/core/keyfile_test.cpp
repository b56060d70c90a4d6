// Files that hold a private key, found by their PEM lines wherever the key stands among
// certificates and other text.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/keyfile.h"

namespace {

const std::string kKey = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
const std::string kCertificate = "-----BEGIN CERTIFICATE-----\nMIIDazCCAlOgAwIBAgIUQ\n-----END CERTIFICATE-----\n";

TEST(KeyFile, PrivateKeysAreFoundWhereverTheyStand)
{
    const struct {
        const char* what;
        std::string content;
        bool key;
    } cases[] = {
        {"empty", "", false},
        {"a page", "<html>plant</html>", false},
        {"a certificate alone", kCertificate, false},
        {"a key alone", kKey, true},
        {"key and certificate", kKey + kCertificate, true},
        {"an RSA key after a certificate chain", std::string(12000, 'c') + "-----BEGIN RSA PRIVATE KEY-----\n", true},
        {"an EC key", "-----BEGIN EC PRIVATE KEY-----\n", true},
        {"an encrypted key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
        // The marker split across two reads of the file.
        {"split across reads", std::string(4090, 'x') + "-----BEGIN PRIVATE KEY-----\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), f);
        std::fflush(f);
        const int fd = fileno(f);
        lseek(fd, 3, SEEK_SET);
        EXPECT_EQ(FileHoldsPrivateKey(fd), c.key);
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3) << "the file position stays";
        std::fclose(f);
    }
    EXPECT_FALSE(FileHoldsPrivateKey(-1));
}

}  // namespace

namespace {

std::string Shell(const std::string& command)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return {};
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    return out;
}

std::string Slurp(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    std::string out;
    if (!f)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    std::fclose(f);
    return out;
}

bool Holds(const std::string& content)
{
    FILE* f = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), f);
    std::fflush(f);
    const bool key = FileHoldsPrivateKey(fileno(f));
    std::fclose(f);
    return key;
}

// Every common form of a private key, made by openssl, is found by its content; the public
// halves and certificates, in the same encodings, are not.
TEST(KeyFile, EveryKeyFormIsFoundByItsContent)
{
    char dir_template[] = "/tmp/keyformsXXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string k = dir + "/k";
    Shell("cd " + dir +
        " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null"
        " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null"
        " && openssl pkey -in rsa.pem -outform DER -out pkcs8.der"
        " && openssl rsa -in rsa.pem -outform DER -traditional -out pkcs1.der 2>/dev/null"
        " && openssl ec -in ec.pem -outform DER -out sec1.der 2>/dev/null"
        " && openssl pkcs8 -topk8 -in rsa.pem -outform DER -passout pass:x -out enc.der"
        " && openssl req -x509 -new -key rsa.pem -subj /CN=plc -days 1 -out cert.pem 2>/dev/null"
        " && openssl x509 -in cert.pem -outform DER -out cert.der"
        " && openssl pkey -in rsa.pem -pubout -outform DER -out pub.der"
        " && openssl pkcs12 -export -in cert.pem -inkey rsa.pem -passout pass:x -out bundle.p12"
        " && openssl rsa -in rsa.pem -traditional -out pkcs1.pem 2>/dev/null"
        " && cp rsa.pem server.pem && gzip server.pem && gzip -c cert.pem > cert.pem.gz");
    const struct {
        const char* file;
        bool key;
    } cases[] = {
        {"rsa.pem", true},    {"pkcs1.pem", true}, {"ec.pem", true},    {"pkcs8.der", true},
        {"pkcs1.der", true},  {"sec1.der", true},  {"enc.der", true},   {"bundle.p12", true},
        {"server.pem.gz", true}, {"cert.pem", false},  {"cert.der", false}, {"pub.der", false},
        {"cert.pem.gz", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string content = Slurp(dir + "/" + c.file);
        ASSERT_FALSE(content.empty()) << "openssl made no " << c.file;
        EXPECT_EQ(Holds(content), c.key);
    }
    // A PEM key far into a file, and armoured and binary PGP secret keys.
    EXPECT_TRUE(Holds(std::string(70000, 'c') + Slurp(dir + "/rsa.pem")));
    EXPECT_TRUE(Holds("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n"));
    EXPECT_TRUE(Holds(std::string("\x95\x03\x98\x04", 4) + std::string(100, 'k')));
    EXPECT_TRUE(Holds(std::string("\xC5\xC1\x98\x04", 4) + std::string(400, 'k')));
    EXPECT_FALSE(Holds("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQENBF\n"));
    EXPECT_FALSE(Holds(std::string("\x99\x01\x0D\x04", 4) + std::string(100, 'k')));
    Shell("rm -rf " + dir);
}

}  // namespace
