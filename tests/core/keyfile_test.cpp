// Files that hold a private key, found by their PEM lines wherever the key stands among
// certificates and other text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "board/board.h"
#include "core/inflate.h"
#include "core/keyfile.h"
#include "test_root.h"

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
        // The file is read in pieces of 64 KiB, its start once for every check.
        {"split across the first two pieces", std::string(65536 - 10, 'x') + "-----BEGIN PRIVATE KEY-----\n", true},
        {"past the first piece", std::string(200000, 'x') + "-----BEGIN PRIVATE KEY-----\n", true},
        {"a page of exactly one piece", std::string(65536, 'x'), false},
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

// Files made in dir by the test's tools, each a key or not.
struct Form {
    const char* file;
    bool key;
};

void ExpectForms(const std::string& dir, std::initializer_list<Form> forms)
{
    for (const Form& c : forms) {
        SCOPED_TRACE(c.file);
        const std::string content = Slurp(dir + "/" + c.file);
        ASSERT_FALSE(content.empty()) << "no " << c.file << " was made";
        EXPECT_EQ(Holds(content), c.key);
    }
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
    ExpectForms(dir, {
        {"rsa.pem", true},    {"pkcs1.pem", true}, {"ec.pem", true},    {"pkcs8.der", true},
        {"pkcs1.der", true},  {"sec1.der", true},  {"enc.der", true},   {"bundle.p12", true},
        {"server.pem.gz", true}, {"cert.pem", false},  {"cert.der", false}, {"pub.der", false},
        {"cert.pem.gz", false},
    });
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

namespace {

// Compressed and archived files made in a folder beside a card whose HTTPS key file has content
// no other check knows as a key: a key (PEM and DER), some text, and a copy of the key file.
class KeyContainers : public ::testing::Test {
protected:
    void SetUp() override
    {
        Board_Init();
        Shell("mkdir -p " + dir + " " + card + " && seq 100000 101000 > " + card + "/server.pem");
        Shell("cd " + dir +
              " && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out key.pem 2>/dev/null"
              " && openssl pkey -in key.pem -outform DER -out key.der"
              " && seq 1 20000 > text && cp " + card + "/server.pem server.copy");
    }
    void Make(const std::string& commands) { Shell("cd " + dir + " && " + commands); }

    ScratchRoot root;
    const std::string dir = root.path() + "/made";
    const std::string card = root.path() + "/mnt/USB0";
};

// A gzip stream is judged by its inflated content, whatever name its header stores (or none).
// The streams are made by gzip and by Python's gzip and zlib (several members, stored blocks).
TEST_F(KeyContainers, GzipContentIsLookedInto)
{
    // "other" is as long as the key file.
    Make("seq 200000 201000 > other"
        " && gzip -n -c text > text.gz && gzip -n -c key.pem > key.pem.gz && gzip -n -c key.der > key.der.gz"
        " && gzip -n -c server.copy > server.gz && gzip -c other > other.gz"
        " && gzip -c key.pem > named.gz"
        " && head -c 100 key.pem.gz > key.cut.gz && head -c 60 text.gz > text.cut.gz"
        " && head -c 2000 server.gz > server.cut.gz"
        " && python3 -c \"import gzip,zlib,sys\n"
        "t=open('text','rb').read(); k=open('key.pem','rb').read()\n"
        "open('members.gz','wb').write(gzip.compress(t)+gzip.compress(k))\n"
        "open('split.gz','wb').write(gzip.compress(t+k[:15])+gzip.compress(k[15:]))\n"
        "c=zlib.compressobj(0,zlib.DEFLATED,31); open('stored.gz','wb').write(c.compress(t*2+k)+c.flush())\n"
        "c=zlib.compressobj(9,zlib.DEFLATED,31); open('deep.gz','wb').write(c.compress(t*8+k)+c.flush())\n"
        "open('garbage.gz','wb').write(bytes([0x1f,0x8b,8,0,0,0,0,0,0,3])+b'\\xff'*4000)\n"
        "open('trailing.gz','wb').write(gzip.compress(t)+b'\\0'*512)\n\"");
    ExpectForms(dir, {
        {"text.gz", false},        {"key.pem.gz", true},     {"key.der.gz", true},   {"server.gz", true},
        {"other.gz", false},       {"named.gz", true},       {"key.cut.gz", true},   {"text.cut.gz", false},
        {"server.cut.gz", true},   {"members.gz", true},     {"split.gz", true},     {"stored.gz", true},
        {"deep.gz", true},         {"garbage.gz", false},    {"trailing.gz", false},
    });
}

// Keys inside archives: a tar (a DER key behind a member's header), a zip with stored and
// deflated entries, a zip made as a stream (sizes only after the data), and the HTTPS key file
// zipped under any name; archives of certificates and of plain data are served.
TEST_F(KeyContainers, ArchivesAreLookedInto)
{
    Make("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem 2>/dev/null"
        " && openssl ec -in ec.pem -outform DER -out sec1.der 2>/dev/null"
        " && openssl req -x509 -new -key key.pem -subj /CN=plc -days 1 -outform DER -out cert.der 2>/dev/null"
        " && tar cf der.tar text key.der && tar cf sec1.tar text sec1.der && tar cf cert.tar text cert.der"
        " && tar czf der.tgz text key.der"
        " && python3 -c \"import zipfile,os\n"
        "def z(name, files, how=zipfile.ZIP_DEFLATED):\n"
        "  with zipfile.ZipFile(name, 'w', how) as a:\n"
        "    for arc, f in files: a.write(f, arc)\n"
        "z('pem.zip', [('text', 'text'), ('notes.txt', 'key.pem')])\n"
        "z('der.zip', [('text', 'text'), ('data.bin', 'key.der')])\n"
        "z('stored.zip', [('text', 'text'), ('data.bin', 'key.der')], zipfile.ZIP_STORED)\n"
        "z('copy.zip', [('backup/settings.txt', 'server.copy')])\n"
        "z('named.zip', [('old/SERVER.PEM', 'text')])\n"
        "z('cert.zip', [('text', 'text'), ('cert.der', 'cert.der')])\n"
        "with open('stream.zip', 'wb') as raw:\n"
        "  class W:\n"
        "    def __init__(s): s.n = 0\n"
        "    def write(s, b): raw.write(b); s.n += len(b); return len(b)\n"
        "    def tell(s): return s.n\n"
        "    def flush(s): pass\n"
        "  with zipfile.ZipFile(W(), 'w', zipfile.ZIP_DEFLATED) as a:\n"
        "    with a.open('k', 'w') as f: f.write(open('key.der','rb').read())\n"
        "open('random.bin','wb').write(os.urandom(3 << 20))\n\"");
    ExpectForms(dir, {
        {"der.tar", true},   {"sec1.tar", true},    {"der.tgz", true},   {"pem.zip", true},
        {"der.zip", true},   {"stored.zip", true},  {"copy.zip", true},  {"named.zip", true},
        {"stream.zip", true}, {"cert.tar", false},  {"cert.zip", false}, {"random.bin", false},
    });
    // A key's structure across two reads of the file, at every place near the joint.
    const std::string der = Slurp(dir + "/sec1.der");
    for (size_t before : {65536 - 200, 65536 - 1, 65536 + 300}) {
        SCOPED_TRACE(before);
        EXPECT_TRUE(Holds(std::string(before, '\x55') + der));
    }
}

// The web HMI's configuration folder is withheld however a file of it is reached: by its own
// path, through a link to the folder, or as a hard link elsewhere on the card.
TEST(KeyFile, TheWebConfigurationIsWithheldByIdentity)
{
    ScratchRoot root;
    Board_Init();
    const std::string card = root.path() + "/mnt/USB0";
    Shell("mkdir -p " + card + "/tarVI/config " + card + "/docs && cd " + card +
          " && printf 'tarVI\\r\\nop;0123456789abcdef0123456789abcdef;Right0\\n' > tarVI/config/security.cfg"
          " && ln -s tarVI/config settings && ln tarVI/config/security.cfg docs/users.txt"
          " && echo notes > docs/notes.txt");
    const struct {
        const char* path;
        bool withheld;
    } cases[] = {
        {"tarVI/config/security.cfg", true}, {"settings/security.cfg", true}, {"docs/users.txt", true},
        {"docs/notes.txt", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const int fd = open((card + "/" + c.path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FileWithheld(fd), c.withheld);
        close(fd);
    }
}

class Collect final : public InflateOutput {
public:
    bool Take(std::span<const uint8_t> bytes) override
    {
        got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    std::string got;
};

class Bytes final : public InflateInput {
public:
    explicit Bytes(std::string data) : data_(std::move(data)) {}
    size_t Read(std::span<uint8_t> buffer) override
    {
        const size_t n = std::min(buffer.size(), data_.size() - at_);
        std::memcpy(buffer.data(), data_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

// Every compression level (stored, fixed and dynamic blocks, matches reaching across the whole
// window) inflates to the original; the cap and a cut stream are reported as such.
TEST(Inflate, InflatesWhatZlibMakesAndStopsAtItsBounds)
{
    ScratchRoot root;
    Shell("cd " + root.path() + " && python3 -c \"import zlib,random\n"
          "random.seed(5); words=[bytes(random.choice(b'abcdefgh') for _ in range(random.randint(1,12))) for _ in range(300)]\n"
          "t=b' '.join(random.choice(words) for _ in range(60000))+bytes(random.getrandbits(8) for _ in range(5000))\n"
          "open('plain','wb').write(t)\n"
          "for l in range(10):\n"
          "  c=zlib.compressobj(l,zlib.DEFLATED,-15); open('raw%d' % l,'wb').write(c.compress(t)+c.flush())\n\"");
    const std::string plain = Slurp(root.path() + "/plain");
    ASSERT_GT(plain.size(), 100000u);
    for (int level = 0; level <= 9; ++level) {
        SCOPED_TRACE(level);
        const std::string raw = Slurp(root.path() + "/raw" + std::to_string(level));
        ASSERT_FALSE(raw.empty());
        {
            Bytes in(raw);
            Collect out;
            EXPECT_EQ(Inflate(in, out, 1 << 30), InflateResult::Done);
            EXPECT_TRUE(out.got == plain);
        }
        {
            Bytes in(raw);
            Collect out;
            EXPECT_EQ(Inflate(in, out, 70000), InflateResult::Capped);
            EXPECT_EQ(out.got, plain.substr(0, 70000));
        }
        {
            Bytes in(raw.substr(0, raw.size() / 2));
            Collect out;
            EXPECT_EQ(Inflate(in, out, 1 << 30), InflateResult::Malformed);
            EXPECT_EQ(out.got, plain.substr(0, out.got.size()));
        }
    }
    // A match reaching before the stream's start: a fixed block, literal 'a', then length 3 at
    // distance 2 (at distance 1, "\x4b\x04\x02\x00", it is "aaaa").
    Bytes in(std::string("\x4b\x04\x42\x00", 4));
    Collect out;
    EXPECT_EQ(Inflate(in, out, 1 << 30), InflateResult::Malformed);
}

}  // namespace
