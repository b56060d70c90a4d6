// Files that hold a private key, found by their PEM lines wherever the key stands among
// certificates and other text.
#include <cstdio>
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
