/*
 * Turns a binary MQTT configuration table into iiotConfig brokers and DpcLinkConfig links.
 * MqttParseTable reads every broker record that lies wholly inside the table, with bounds-checked
 * accessors. It resolves each broker's address, writes its certificate and key files, and on a
 * full load (kind 3) also writes its plug-in library into a private directory. dlInitialize must
 * run after a parse: it loads the plug-in of each broker that has a path and gives its link the
 * register callbacks. g_written and g_seen persist between parses so that an unchanged certificate
 * text is not written again. The remaining functions give the register, time and file services
 * that the links and the parser use.
 */
#include "net/mqtt.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "board/board.h"
#include "core/hdisk.h"
#include "core/plc_regs.h"
#include "core/util.h"
#include "iec/vm/t5vm.h"

IiotConfig iiotConfig;
DpcLinkConfig dlLinkDpcConfigs[MQTT_BROKERS_MAX];
DpcPlugin dpcPlugins[MQTT_BROKERS_MAX];
// A parse of kind 3 sets this to 2.
int configType = 3;

namespace {

// Record fields.
constexpr uint32_t T_FIRST_BROKER = 2, T_STATUS_BASE = 12, T_ENABLE = 16, T_BROKERS = 20, T_STRINGS = 32, T_DATA = 36;
// Offsets within one broker record. A string field is an (offset, length) pair of 32-bit words
// that Table::String resolves in the string area.
constexpr uint32_t B_NUMBER = 4, B_FLAGS = 5, B_PAYLOAD = 6, B_ADDR_KIND = 7, B_WILL_QOS = 8, B_CERT_KIND = 9,
                   B_PORT = 12, B_VERSION = 14, B_TLS_VERSION = 20, B_KEEPALIVE = 24, B_SPARKPLUG = 28, B_NAME = 36,
                   B_CLIENT_ID = 52, B_ADDRESS = 60, B_USER = 68, B_PASSWORD = 76, B_WILL_TOPIC = 84,
                   B_WILL_PAYLOAD = 92, B_CA1 = 100, B_CA2 = 108, B_CERT = 116, B_KEY = 124, B_KEY_PASSWORD = 132,
                   B_RESERVED = 172, B_SUBSCRIPTIONS = 174, B_PLUGIN = 176;
// Bits of the B_FLAGS byte; its top three bits hold the role.
constexpr uint8_t F_WILL = 0x01, F_TLS = 0x02, F_CLEAN = 0x04, F_WILL_RETAIN = 0x08, F_SPARKPLUG_WILL = 0x10;
constexpr uint8_t PAYLOAD_SPARKPLUG = 2;
// Placed under Board_Path; each broker's image inside it is named by MqttPluginPath.
constexpr char kPluginDir[] = "/dev/shm/mqtt-dpc";
constexpr char kPluginName[] = "libdpc.so";

// A byte range of the table, checked against the table's own bytes.
struct Bytes {
    // A null pointer with length 0 stands for a range that was not in the table.
    const uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Every accessor returns 0 or an empty range for bytes outside t, so a short or corrupt table
// yields zeros instead of reads past its end.
struct Table {
    std::span<const uint8_t> t;
    uint32_t strings = 0;

    uint32_t U32(uint32_t at) const { return at + 4 <= t.size() ? GetLe32(&t[at]) : 0; }
    uint16_t U16(uint32_t at) const { return at + 2 <= t.size() ? GetLe16(&t[at]) : 0; }
    uint8_t U8(uint32_t at) const { return at < t.size() ? t[at] : 0; }
    // (offset, length) from base within the table, or nothing when it reaches outside.
    Bytes Range(uint64_t base, uint32_t offset, uint32_t length) const
    {
        // The sum is taken in 64 bits so that a huge base or offset cannot wrap around and pass
        // the size check.
        const uint64_t first = base + offset;
        if (length == 0 || first + length > t.size())
            return {};
        return {&t[first], length};
    }
    // The pair's offset is relative to the string area whose start MqttParseTable stores in
    // strings.
    Bytes String(uint32_t at) const { return Range(strings, U32(at), U32(at + 4)); }
};

// A text field from a string: cut at the field's size less its terminator, so a field is never
// overrun; a string outside the table is not given.
void Text(const Bytes& s, char* out, size_t size)
{
    // A 100-byte string written into a 64-byte field keeps 63 bytes. An empty range gives "".
    const size_t n = std::min<size_t>(s.length, size - 1);
    if (n)
        std::memcpy(out, s.data, n);
    out[n] = 0;
}

// Most significant byte first.
void Dotted(uint32_t a, char* out)
{
    std::snprintf(out, MQTT_TEXT, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

bool IecMode() { return ValtrixRuntime && valtrix_variables_enumerateded; }

// FNV-1a of what was last written to each certificate file, so an unchanged text is not written
// again on every parse; and where in the table that text was, so a refresh of the same table
// (every pass) does not even hash it again. A new table comes with a full load.
uint64_t g_written[MQTT_BROKERS_MAX][3];
// The table address and length that were last checked for a certificate slot.
struct Seen {
    const uint8_t* data;
    uint32_t length;
};
Seen g_seen[MQTT_BROKERS_MAX][3];
// The kind of the parse in progress; kind 3 bypasses the address shortcut in CertificateFile.
int g_kind;

// 64-bit FNV-1a with its standard offset basis and prime.
uint64_t Fnv(const uint8_t* p, uint32_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (uint32_t k = 0; k < n; ++k)
        h = (h ^ p[k]) * 1099511628211ull;
    return h | 1;  // 0 means nothing written yet
}

// The sizes are compared before anything is read. Any failure reports a difference, which leads to
// a rewrite.
bool SameAsFile(const std::string& path, const Bytes& s)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) != s.length)
        return false;
    std::string have(s.length, '\0');
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    const size_t n = std::fread(have.data(), 1, have.size(), f);
    std::fclose(f);
    return n == s.length && std::memcmp(have.data(), s.data, n) == 0;
}

// Writes a certificate or key of broker j when its text changed; records the file's path.
bool CertificateFile(uint32_t j, uint32_t which, uint8_t number, const Bytes& s, char* path_out)
{
    // Slot 0 is the CA, 1 the client certificate and 2 its key. The number in the name is the
    // record's broker number, not j.
    static constexpr const char* kForms[3] = {"/mnt/USB0/%d_dca-cert.pem", "/mnt/USB0/%d_dcl-cert.pem",
                                              "/mnt/USB0/%d_dcl-key.pem"};
    char board[64];
    std::snprintf(board, sizeof board, kForms[which], number);
    const std::string path = Board_Path(board);
    // A path too long for the field leaves the field empty and writes nothing.
    if (path.size() >= MQTT_TEXT) {
        path_out[0] = 0;
        return false;
    }
    std::memcpy(path_out, path.c_str(), path.size() + 1);
    Seen& seen = g_seen[j][which];
    // The same text at the same place in the table is taken as already written, except on a full
    // load.
    if (g_kind != 3 && g_written[j][which] && seen.data == s.data && seen.length == s.length)
        return true;
    seen = {s.data, s.length};
    const uint64_t h = Fnv(s.data, s.length);
    if (g_written[j][which] == h)
        return true;
    // Anything that is not a key is public; a key is for this program alone.
    const mode_t mode = which == 2 ? 0600 : 0644;
    // A file that already holds these bytes, for example after a restart when nothing is yet
    // recorded, only has its mode set again.
    bool ok = SameAsFile(path, s);
    if (ok)
        chmod(path.c_str(), mode);
    else
        ok = createFile(path.c_str(), s.data, s.length) && chmod(path.c_str(), mode) == 0;
    // A failure clears the record, so the next parse tries the write again.
    g_written[j][which] = ok ? h : 0;
    return ok;
}

// The private directory of the plug-in images: made by this program with mode 0700, never a
// link, so no one else can place or swap a library that runs as this program.
bool PluginDir()
{
    const std::string dir = Board_Path(kPluginDir);
    // An existing directory is accepted here and checked below.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat does not follow a link, so a link fails the directory test, as does a directory owned
    // by another user.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // A directory with any other mode is set back to 0700.
    return (st.st_mode & 0777) == 0700 || chmod(dir.c_str(), 0700) == 0;
}

// The directory's entries on the medium: the image itself was synced when written. (A sync of
// every file system would wait for whatever else the machine has in flight.)
void SyncPluginDir()
{
    const int fd = open(Board_Path(kPluginDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

bool WritePlugin(uint32_t j, const Bytes& image)
{
    char board[MQTT_TEXT];
    MqttPluginPath(j, board, sizeof board);
    if (!PluginDir())
        return false;
    const std::string path = Board_Path(board);
    // The old image is removed and the new one made with O_EXCL and O_NOFOLLOW, so the write never
    // goes through an existing file or link.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500);
    if (fd < 0)
        return false;
    uint32_t done = 0;
    // Loops over partial writes; an error or a zero-length write ends the loop.
    while (done < image.length) {
        const ssize_t n = write(fd, image.data + done, image.length - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    const bool ok = done == image.length && fsync(fd) == 0;
    close(fd);
    // A short or unsynced image is removed rather than left for loading.
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Address of broker record r into b by its kind; a new effective address marks the change.
void Address(const Table& tb, uint32_t r, MqttBrokerConfig& b)
{
    // The address that the record gives now; it is compared with the stored one below.
    char fresh[MQTT_TEXT] = {};
    const uint32_t value = tb.U32(r + B_ADDRESS);
    // Kind 1: the value is the address; 2: a host name string; 3: the value is the reference of a
    // 32-bit register holding the address; 4: the reference of a register text, one character per
    // 8 bits, ended by a NUL.
    switch (b.address_kind) {
    case 1:
        Dotted(value, b.dotted);
        std::memcpy(fresh, b.dotted, MQTT_TEXT);
        break;
    case 2:
        Text(tb.String(r + B_ADDRESS), b.host_name, MQTT_TEXT);
        std::memcpy(fresh, b.host_name, MQTT_TEXT);
        break;
    case 3: {
        uint8_t v[4];
        if (PlcReg_Get(v, value, 32) != 1) {
            std::printf("Get #R value failed for Broker IP..\n");
            b.dotted[0] = 0;
        } else {
            Dotted(GetLe32(v), b.dotted);
        }
        std::memcpy(fresh, b.dotted, MQTT_TEXT);
        break;
    }
    case 4: {
        uint32_t k = 0;
        for (; k < MQTT_TEXT - 1; ++k) {
            uint8_t c = 0;
            // In IEC mode the character's offset is passed separately; otherwise it is added to
            // the reference, giving value + 8 * k.
            if (IecMode())
                piecPlcRegGet(value, 8 * k, &c, 8);
            else if (PlcReg_Get(&c, value + 8 * k, 8) != 1)
                c = 0;
            if (!c)
                break;
            b.host_name[k] = static_cast<char>(c);
        }
        b.host_name[k] = 0;
        std::memcpy(fresh, b.host_name, MQTT_TEXT);
        break;
    }
    default:
        break;
    }
    // The first address is stored without marking a change. A later, different one sets
    // address_changed, which nothing here clears.
    if (!b.address[0]) {
        std::memcpy(b.address, fresh, MQTT_TEXT);
    } else if (std::strcmp(b.address, fresh) != 0) {
        std::memcpy(b.address, fresh, MQTT_TEXT);
        b.address_changed = 1;
    }
}

void Sparkplug(const Table& tb, uint32_t r, MqttBrokerConfig& b)
{
    // Edge node, group and namespace strings relative to the configuration's own string area.
    const uint64_t sp = static_cast<uint64_t>(tb.U32(T_DATA)) + tb.U32(r + B_SPARKPLUG);
    if (sp + 44 > tb.t.size())
        return;
    const uint64_t area = sp + tb.U32(static_cast<uint32_t>(sp) + 40);
    auto str = [&](uint32_t at, char* out, size_t size) {
        Text(tb.Range(area, tb.U32(static_cast<uint32_t>(sp) + at), tb.U32(static_cast<uint32_t>(sp) + at + 4)), out,
             size);
    };
    if (b.will_enabled && b.sparkplug_will) {
        char node[MQTT_TEXT], group[MQTT_TEXT], ns[MQTT_TEXT];
        str(16, node, sizeof node);
        str(24, group, sizeof group);
        str(32, ns, sizeof ns);
        // The topic is "ns/group/NDEATH/node", each part cut to 80 characters. The will carries no
        // payload.
        std::snprintf(b.will_topic, MQTT_TEXT, "%.80s/%.80s/NDEATH/%.80s", ns, group, node);
        b.will_length = 0;
    }
}

void Broker(const Table& tb, uint32_t j, uint32_t r, int kind)
{
    MqttBrokerConfig& b = iiotConfig.broker[j];
    DpcLinkConfig& link = dlLinkDpcConfigs[j];
    // The link points into the table itself, so the table's bytes must stay valid for as long as
    // the link is used.
    link.table = tb.t.data();
    link.broker = &tb.t[r];
    link.configured = 1;
    b.configured = 1;
    b.broker_number = tb.U8(r + B_NUMBER);
    // The subscription count is cut to MQTT_SUBSCRIPTIONS_MAX.
    b.subscriptions = std::min<uint16_t>(tb.U16(r + B_SUBSCRIPTIONS), MQTT_SUBSCRIPTIONS_MAX);
    b.reserved172 = tb.U16(r + B_RESERVED);
    const uint8_t flags = tb.U8(r + B_FLAGS);
    Text(tb.String(r + B_NAME), b.connection_name, MQTT_TEXT);
    // An unnamed broker 0 becomes "BrokerConnection_0".
    if (!b.connection_name[0])
        std::snprintf(b.connection_name, MQTT_TEXT, "BrokerConnection_%u", j);
    b.clean_session = (flags & F_CLEAN) ? 1 : 0;
    b.role = flags >> 5;
    b.payload_kind = tb.U8(r + B_PAYLOAD);
    b.keep_alive = tb.U32(r + B_KEEPALIVE);
    b.port = tb.U16(r + B_PORT);
    const int16_t v0 = static_cast<int16_t>(tb.U16(r + B_VERSION)), v1 = static_cast<int16_t>(tb.U16(r + B_VERSION + 2)),
                  v2 = static_cast<int16_t>(tb.U16(r + B_VERSION + 4));
    // Only version 3.1.0 selects protocol 3; every other triple, zeros included, selects 4.
    b.protocol_version = v0 == 3 && v1 == 1 && v2 == 0 ? 3 : 4;
    Text(tb.String(r + B_CLIENT_ID), b.client_id, MQTT_TEXT);
    if (!b.client_id[0])
        b.clean_session = 1;  // the broker keeps no session for a client it names itself
    b.address_kind = tb.U8(r + B_ADDR_KIND);
    Address(tb, r, b);
    Text(tb.String(r + B_USER), b.user, MQTT_TEXT);
    Text(tb.String(r + B_PASSWORD), b.password, MQTT_TEXT);
    b.will_enabled = flags & F_WILL ? 1 : 0;
    b.sparkplug_will = flags & F_SPARKPLUG_WILL ? 1 : 0;
    b.will_retain = flags & F_WILL_RETAIN ? 1 : 0;
    b.will_qos = tb.U8(r + B_WILL_QOS);
    // A Sparkplug will gets its topic from Sparkplug instead, and its payload is not copied. A
    // plain payload is cut to MQTT_WILL_MAX bytes.
    if (b.will_enabled && !b.sparkplug_will) {
        Text(tb.String(r + B_WILL_TOPIC), b.will_topic, MQTT_TEXT);
        const Bytes w = tb.String(r + B_WILL_PAYLOAD);
        b.will_length = std::min<uint32_t>(w.length, MQTT_WILL_MAX);
        if (b.will_length)
            std::memcpy(b.will_payload, w.data, b.will_length);
    }
    if (b.payload_kind == PAYLOAD_SPARKPLUG)
        Sparkplug(tb, r, b);
    b.tls_enabled = flags & F_TLS ? 1 : 0;
    b.cert_kind = tb.U8(r + B_CERT_KIND);
    if (b.tls_enabled) {
        const int16_t t0 = static_cast<int16_t>(tb.U16(r + B_TLS_VERSION)),
                      t1 = static_cast<int16_t>(tb.U16(r + B_TLS_VERSION + 2));
        // 1.0 gives "tlsv1", 1.1 gives "tlsv1.1", and any other pair gives "tlsv1.2".
        std::snprintf(b.tls_version, MQTT_TEXT, "%s", t0 == 1 && t1 == 0 ? "tlsv1" : t0 == 1 && t1 == 1 ? "tlsv1.1" : "tlsv1.2");
        // Cleared on every parse, so a change of certificate kind leaves no old path behind.
        b.ca_file[0] = b.cert_file[0] = b.key_file[0] = 0;
        // Kind 1 uses the CA of B_CA1 alone. Kind 2 uses the CA of B_CA2 when present, together
        // with the client certificate, the key and the key password.
        if (b.cert_kind == 1) {
            const Bytes ca = tb.String(r + B_CA1);
            if (ca.length)
                CertificateFile(j, 0, b.broker_number, ca, b.ca_file);
        } else if (b.cert_kind == 2) {
            const Bytes ca = tb.String(r + B_CA2);
            if (ca.length)
                CertificateFile(j, 0, b.broker_number, ca, b.ca_file);
            CertificateFile(j, 1, b.broker_number, tb.String(r + B_CERT), b.cert_file);
            CertificateFile(j, 2, b.broker_number, tb.String(r + B_KEY), b.key_file);
            Text(tb.String(r + B_KEY_PASSWORD), b.key_password, MQTT_TEXT);
        }
    }
    if (kind == 3) {
        // The image's offset is relative to the data area, and it is written only on a full load.
        const Bytes image = tb.Range(tb.U32(T_DATA), tb.U32(r + B_PLUGIN), tb.U32(r + B_PLUGIN + 4));
        b.plugin[0] = 0;
        // The plug-in path is set only once the image has been written and the directory synced,
        // so dlInitialize never loads a partial image.
        if (image.length && WritePlugin(j, image)) {
            SyncPluginDir();
            MqttPluginPath(j, b.plugin, sizeof b.plugin);
        }
    }
}

}  // namespace

void MqttPluginPath(uint32_t j, char* out, size_t size)
{
    // Broker 0 gives "/dev/shm/mqtt-dpc/0_libdpc.so", which the callers put under Board_Path.
    std::snprintf(out, size, "%s/%u_%s", kPluginDir, j, kPluginName);
}

int MqttParseTable(std::span<const uint8_t> table, int kind)
{
    // Cleared first, so a refused table leaves MQTT disabled.
    iiotConfig.enable = 0;
    if (table.size() < MQTT_TABLE_MIN)
        return 0;
    Table tb {table};
    tb.strings = tb.U32(T_STRINGS);
    g_kind = kind;
    uint8_t bit = 0;
    // T_ENABLE holds the reference of the enable bit; a failed read keeps 0.
    if (PlcReg_Get(&bit, tb.U32(T_ENABLE), 1) == 1)
        iiotConfig.enable = bit ? 1 : 0;
    // A status base of 0 leaves the previous base in place.
    if (const uint32_t base = tb.U32(T_STATUS_BASE))
        iiotConfig.status_base = base;
    if (kind == 3)
        setMqttStatusReg(0, 0, 16);
    setMqttStatusReg(1, 0, 1);
    setMqttStatusReg(0, 1, 1);
    const uint32_t first = tb.U16(T_FIRST_BROKER);
    uint32_t count = std::min<uint32_t>(tb.U8(T_BROKERS), MQTT_BROKERS_MAX);
    // Only records wholly inside the table count.
    while (count && static_cast<uint64_t>(first) + count * MQTT_BROKER_RECORD_BYTES > table.size())
        --count;
    iiotConfig.brokers = static_cast<uint8_t>(count);
    for (uint32_t j = 0; j < count; ++j)
        Broker(tb, j, first + j * MQTT_BROKER_RECORD_BYTES, kind);
    if (kind == 3)
        configType = 2;
    setMqttStatusReg(1, 1, 1);
    return 1;
}

int readConfigNvram(int kind)
{
    iiotConfig.enable = 0;
    // A size above the buffer's capacity is refused, so the span never reaches past mqtt_tbl.data.
    if (mqtt_tbl.size < MQTT_TABLE_MIN || mqtt_tbl.size > mqtt_tbl.capacity)
        return 0;
    iiotConfig.table_check = mqtt_tbl.check;
    iiotConfig.table_size = mqtt_tbl.size;
    return MqttParseTable({mqtt_tbl.data, mqtt_tbl.size}, kind);
}

int dlInitialize()
{
    int result = 1;
    // Every previous module is unloaded and its entry reset before loading starts, so a broker
    // without a plug-in keeps none.
    for (uint32_t j = 0; j < MQTT_BROKERS_MAX; ++j) {
        DpcPlugin& p = dpcPlugins[j];
        DpcLinkConfig& link = dlLinkDpcConfigs[j];
        if (p.module)
            Board_UnloadModule(p.module);
        p = {};
        if (j >= iiotConfig.brokers || !iiotConfig.broker[j].plugin[0] || result == 0)
            continue;
        p.module = Board_LoadModule(iiotConfig.broker[j].plugin);
        void* init = Board_ModuleSymbol(p.module, "dlInit");
        void* first = Board_ModuleSymbol(p.module, "dlScanFirst");
        void* scan = Board_ModuleSymbol(p.module, "dlScan");
        void* deinit = Board_ModuleSymbol(p.module, "dlDeInit");
        // All four symbols are needed; a plug-in that lacks any one of them is unloaded again.
        if (!init || !first || !scan || !deinit) {
            std::printf("MQTT plug-in of broker %u cannot be used\n", j);
            Board_UnloadModule(p.module);
            p = {};
            result = 0;  // this broker and the later ones run without a plug-in
            continue;
        }
        p.init = reinterpret_cast<DlInitFn>(init);
        p.scanFirst = reinterpret_cast<DlScanFn>(first);
        p.scan = reinterpret_cast<DlScanFn>(scan);
        p.deInit = reinterpret_cast<DlDeInitFn>(deinit);
        // The callbacks and flags a plug-in reaches the registers and the runtime through.
        link.plcRegGet = PlcReg_Get;
        link.plcRegSet = PlcReg_Set;
        link.checkTimeout = checkTimeout;
        link.one = 1;
        link.valtrixRuntime = &ValtrixRuntime;
        link.variablesEnumerated = &valtrix_variables_enumerateded;
        link.piecPlcRegSet = piecPlcRegSet;
        link.piecPlcRegGet = piecPlcRegGet;
    }
    return result;
}

void dlCloseAll()
{
    // Unloads every module and resets each entry, loaded or not.
    for (DpcPlugin& p : dpcPlugins) {
        if (p.module)
            Board_UnloadModule(p.module);
        p = {};
    }
}

void remExistDpcLibs()
{
    for (uint32_t j = 0; j < MQTT_BROKERS_MAX; ++j) {
        char board[MQTT_TEXT];
        MqttPluginPath(j, board, sizeof board);
        // The directory is synced after each image that was actually removed.
        if (unlink(Board_Path(board).c_str()) == 0)
            SyncPluginDir();
    }
}

int createFile(const char* path, const void* data, uint32_t length)
{
    // Written beside and renamed over, so a power cut leaves the old file or the new one.
    const std::string fresh = std::string(path) + ".new";
    // A stale ".new" left by an earlier failure is removed so that O_EXCL can create it afresh.
    unlink(fresh.c_str());
    // Created with mode 0600; CertificateFile sets the final mode afterwards.
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, p + done, length - done);
        if (n <= 0)
            break;
        done += static_cast<uint32_t>(n);
    }
    // The data reaches the medium before the rename, so the renamed file is never partial.
    const bool ok = done == length && fsync(fd) == 0;
    close(fd);
    if (!ok || rename(fresh.c_str(), path) != 0) {
        unlink(fresh.c_str());
        return 0;
    }
    return 1;
}

int checkTimeout(uint32_t* stamp, uint32_t seconds)
{
    // Whole seconds of the monotonic clock.
    const uint32_t now = static_cast<uint32_t>(Board_MonotonicNs() / 1000000000ull);
    // Zero seconds starts a wait: the stamp is set to now and 0 is returned. With stamp 100, now
    // 105 and seconds 5, the result is 1.
    if (seconds == 0) {
        *stamp = now;
        return 0;
    }
    return now - *stamp >= seconds ? 1 : 0;
}

int setPlcReg(uint32_t ref, uint32_t value, uint32_t bits)
{
    uint8_t v[4];
    // Only widths of 1, 8, 16 and 32 bits are written; any other returns 0 without a write. A
    // 1-bit write stores 1 for any non-zero value.
    switch (bits) {
    case 1: v[0] = value ? 1 : 0; break;
    case 8: v[0] = static_cast<uint8_t>(value); break;
    case 16: PutLe16(v, static_cast<uint16_t>(value)); break;
    case 32: PutLe32(v, value); break;
    default: return 0;
    }
    return PlcReg_Set(ref, v, bits);
}

int updateValtrixRegInfo(uint32_t* ref, uint32_t offset, uint32_t bits)
{
    const uint32_t r = *ref;
    // Strings, times, bit arrays and complex variables have no element width to move by.
    if (r & (3u << 28))
        return 0;
    // Bits 26-27 select the element width: 0 gives 8, 1 gives 16, 2 gives 32 and 3 gives 64 bits.
    const uint32_t w = 8u << ((r >> 26) & 3);
    // The low 20 bits hold the element index, which moves by whole elements: with width 16 and
    // offset 40, index 5 becomes 7.
    const uint32_t index = (r & 0xFFFFF) + offset / w;
    if (index > 0xFFFFF)
        return 0;
    uint32_t moved = (r & ~0xFFFFFu) | index;
    // For a single bit, bits 20-25 take the bit within the element (40 % 16 = 8). Wider accesses
    // drop that remainder.
    if (bits == 1)
        moved = (moved & ~(0x3Fu << 20)) | ((offset % w) << 20);
    *ref = moved;
    return 1;
}

int piecPlcRegGet(uint32_t ref, uint32_t offset, void* dst, uint32_t bits)
{
    // Reads only in IEC mode and for references above 0xBFFFFFFF. At offset 0 the reference is
    // read unchanged even when it cannot be moved. Otherwise dst is left untouched, yet 1 is still
    // returned.
    if (IecMode() && ref > 0xBFFFFFFFu && (updateValtrixRegInfo(&ref, offset, bits) || offset == 0))
        PlcReg_Get(dst, ref, bits);
    return 1;
}

int piecPlcRegSet(uint32_t ref, uint32_t offset, const void* src, uint32_t bits)
{
    if (!IecMode() || ref <= 0xBFFFFFFFu || (!updateValtrixRegInfo(&ref, offset, bits) && offset != 0))
        return 1;
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // A value of 1 or 8 bits is taken from the first byte; setPlcReg writes nothing for any width
    // besides 1, 8, 16 and 32.
    const uint32_t value = bits == 32 ? GetLe32(s) : bits == 16 ? GetLe16(s) : s[0];
    setPlcReg(ref, value, bits);
    return 1;
}
