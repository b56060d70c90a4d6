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
// zipped under any name (also at the end of a long path); archives of certificates and of plain data are served.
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
        "z('longnamed.zip', [('d' * 300 + '/server.pem', 'text')])\n"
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
        {"stream.zip", true}, {"longnamed.zip", true}, {"cert.tar", false},  {"cert.zip", false}, {"random.bin", false},
    });
    // A key's structure across two reads of the file, at every place near the joint.
    const std::string der = Slurp(dir + "/sec1.der");
    for (size_t before : {65536 - 200, 65536 - 1, 65536 + 300}) {
        SCOPED_TRACE(before);
        EXPECT_TRUE(Holds(std::string(before, '\x55') + der));
    }
}

// The keys of the curves of RFC 8410 in DER, alone and inside other data; archives inside
// archives to the nesting bound (the key in them a PEM one, which deflate hides from the scan of
// the outer bytes); a zip after other data (a self-extracting program), with its
// offsets counted from the file's start or from the archive's own; tar members by what only a
// member shows. Public halves, certificates and plain data in the same containers are served.
TEST_F(KeyContainers, CurveKeysNestedAndPrefixedArchives)
{
    // An archive inside another is made compressible (a stored filler of zeros), so that the outer
    // one's deflate codes it rather than storing it as it is: its own records do not show in the
    // outer bytes, and only looking into the outer archive finds it.
    Make("for a in ed25519 x25519 ed448 x448; do openssl genpkey -algorithm $a -outform DER -out $a.der"
         " && openssl pkey -inform DER -in $a.der -pubout -outform DER -out $a.pub; done"
         " && openssl req -x509 -new -key key.pem -subj /CN=plc -days 1 -outform DER -out cert.der 2>/dev/null"
         " && python3 -c \"import gzip, io, os, tarfile, zipfile\n"
         "def zipped(files):\n"
         "  b = io.BytesIO()\n"
         "  with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as a:\n"
         "    a.writestr('filler', bytes(100000), zipfile.ZIP_STORED)\n"
         "    for name, data in files: a.writestr(name, data)\n"
         "  return b.getvalue()\n"
         "def tarred(files):\n"
         "  b = io.BytesIO()\n"
         "  with tarfile.open(fileobj=b, mode='w', format=tarfile.GNU_FORMAT) as a:\n"
         "    for name, data in files:\n"
         "      i = tarfile.TarInfo(name); i.size = len(data); a.addfile(i, io.BytesIO(data))\n"
         "  return b.getvalue()\n"
         "def w(name, data, hidden=True):\n"
         "  assert not hidden or data.count(b'PK\\\\x05\\\\x06') <= 1, name\n"
         "  open(name, 'wb').write(data)\n"
         "r = lambda f: open(f, 'rb').read()\n"
         "text, pem, copy, cert = r('text'), r('key.pem'), r('server.copy'), r('cert.der')\n"
         "for a in ('ed25519', 'x25519', 'ed448', 'x448'):\n"
         "  w(a + '.tar', tarred([('text', text), (a, r(a + '.der'))]))\n"
         "  w(a + '.after', b'header of a data file' + r(a + '.der') + b'and more')\n"
         "  w(a + '.pub.tar', tarred([('text', text), (a, r(a + '.pub'))]))\n"
         "key_zip = zipped([('text', text), ('notes.txt', pem)])\n"
         "sfx = b'MZ' + os.urandom(6000)\n"
         "w('sfx.zip', sfx + key_zip)\n"
         "b = io.BytesIO(); b.write(sfx)\n"
         "with zipfile.ZipFile(b, 'a', zipfile.ZIP_DEFLATED) as a: a.writestr('notes.txt', pem)\n"
         "w('sfx_from_file_start.zip', b.getvalue())\n"
         "w('sfx_cert.zip', sfx + zipped([('text', text), ('cert.der', cert)]))\n"
         "w('zip_in_zip.zip', zipped([('inner.zip', key_zip)]))\n"
         "w('copy_in_zip.zip', zipped([('inner.zip', zipped([('notes', copy)]))]))\n"
         "w('gz_in_zip.zip', zipped([('text', text), ('k.gz', gzip.compress(pem + bytes(100000)))]))\n"
         "w('zip.gz', gzip.compress(key_zip))\n"
         "w('zip_in_tgz.tgz', gzip.compress(tarred([('text', text), ('k.zip', key_zip)])))\n"
         "w('copy.tar', tarred([('text', text), ('backup/settings', copy)]))\n"
         "w('named.tar', tarred([('old/SERVER.PEM', text)]))\n"
         "deep = key_zip\n"
         "for n in range(1, 5):\n"
         "  deep = gzip.compress(deep)\n"
         "  w('nested%d.gz' % n, deep, False)\n"
         "w('cert_in_zip.zip', zipped([('inner.zip', zipped([('text', text), ('cert.der', cert)]))]))\n\"");
    ExpectForms(dir, {
        {"ed25519.der", true},   {"x25519.der", true},    {"ed448.der", true},     {"x448.der", true},
        {"ed25519.tar", true},   {"x25519.tar", true},    {"ed448.tar", true},     {"x448.tar", true},
        {"ed25519.after", true}, {"x25519.after", true},  {"ed448.after", true},   {"x448.after", true},
        {"ed25519.pub", false},  {"x448.pub", false},     {"ed25519.pub.tar", false}, {"x25519.pub.tar", false},
        {"sfx.zip", true},       {"sfx_from_file_start.zip", true}, {"sfx_cert.zip", false},
        {"zip_in_zip.zip", true}, {"copy_in_zip.zip", true}, {"gz_in_zip.zip", true}, {"zip.gz", true},
        {"zip_in_tgz.tgz", true}, {"copy.tar", true},     {"named.tar", true},     {"cert_in_zip.zip", false},
        // Three archives inside the file are looked into (here gzip streams around the zip that
        // holds the key), a fourth is not.
        {"nested2.gz", true},    {"nested3.gz", true},    {"nested4.gz", false},
    });
}

namespace {

struct WithheldCase {
    const char* path;
    bool withheld;
};

// Each file's verdict alone, and within one batch (the places looked at once, each folder judged
// once) taken in the table's order and in reverse: a verdict kept for one file or folder must not
// leak into another's.
template <size_t N>
void ExpectWithheld(const std::string& dir, const WithheldCase (&cases)[N])
{
    auto check = [&](const WithheldCase& c) {
        SCOPED_TRACE(c.path);
        const int fd = open((dir + "/" + c.path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(FileWithheld(fd), c.withheld);
        EXPECT_EQ(FileWithheld(fd, st), c.withheld);
        close(fd);
    };
    for (const auto& c : cases)
        check(c);
    {
        SCOPED_TRACE("one batch");
        const WithheldBatch batch;
        for (const auto& c : cases)
            check(c);
    }
    {
        SCOPED_TRACE("one batch, in reverse");
        const WithheldBatch batch;
        for (size_t i = N; i-- > 0;)
            check(cases[i]);
    }
}

}  // namespace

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
    const WithheldCase cases[] = {
        {"tarVI/config/security.cfg", true}, {"settings/security.cfg", true}, {"docs/users.txt", true},
        {"docs/notes.txt", false},
    };
    ExpectWithheld(card, cases);
}

// The controller's own settings files and the files of their folders are withheld the same way:
// by name, through a link, or as a hard link elsewhere; other files of the directory are not.
TEST(KeyFile, TheControllersSettingsAreWithheldByIdentity)
{
    ScratchRoot root;
    Board_Init();
    const std::string dir = root.path() + "/opt/zelmar";
    Shell("mkdir -p " + dir + "/ftp " + dir + "/wifi " + dir + "/docs && cd " + dir +
          " && for f in tvcan.cfg email.cfg oem.cfg mac_prefix main_conf ftp/newpwdfile1 wifi/wifi_ap.sts t5.reg"
          " notes.txt; do echo x > $f; done && ln -s tvcan.cfg keys && ln tvcan.cfg docs/keys.txt"
          " && ln -s ftp accounts && ln ftp/newpwdfile1 docs/pw && ln -s notes.txt other");
    const WithheldCase cases[] = {
        {"tvcan.cfg", true},  {"email.cfg", true},         {"oem.cfg", true},   {"mac_prefix", true},
        {"main_conf", true},  {"ftp/newpwdfile1", true},   {"wifi/wifi_ap.sts", true},
        {"keys", true},       {"docs/keys.txt", true},     {"accounts/newpwdfile1", true},
        {"docs/pw", true},    {"t5.reg", false},           {"notes.txt", false}, {"other", false},
    };
    ExpectWithheld(dir, cases);
}

// A batch looks at the places when it first needs them: a settings file that appears (here as
// another name of a page) after one batch is withheld in the next.
TEST(KeyFile, ABatchSeesThePlacesAsTheyStandAtItsStart)
{
    ScratchRoot root;
    Board_Init();
    const std::string dir = root.path() + "/opt/zelmar";
    Shell("mkdir -p " + dir + "/docs && echo x > " + dir + "/docs/page.txt");
    const int fd = open((dir + "/docs/page.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    {
        const WithheldBatch batch;
        EXPECT_FALSE(FileWithheld(fd));
    }
    Shell("ln " + dir + "/docs/page.txt " + dir + "/tvcan.cfg");
    {
        const WithheldBatch batch;
        EXPECT_TRUE(FileWithheld(fd));
    }
    close(fd);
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
