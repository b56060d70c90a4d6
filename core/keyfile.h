// Files no server may send: any file that holds a private key, the HTTPS certificate file
// among them, and the files that hold the controller's secrets.
#pragma once

#include <memory>

struct stat;

// True when the open file holds a private key: the HTTPS key file under any name, a PEM or
// armoured PGP key anywhere in the file, a DER key (PKCS#1, SEC1, PKCS#8 plain or encrypted,
// the curves of RFC 8410), a PKCS#12 bundle or a binary PGP secret key, also inside gzip, tar
// and zip archives and archives inside them. The file position is left as it was.
bool FileHoldsPrivateKey(int fd);
// True for a file no server may send: one holding a private key, one of the web HMI's
// configuration folder (its login hashes stand for passwords), or one of the controller's own
// settings (core/settings_files.h: access keys, accounts).
bool FileWithheld(int fd);
// The same for a file whose status the caller has just taken.
bool FileWithheld(int fd, const struct stat& st);

// A server that checks many files at one moment (the web server's turn) holds one of these on its
// thread meanwhile: the places files are compared with are looked at once for all of them, and
// each folder a file lies in is judged once. What changes on the disk meanwhile is seen by the
// next batch.
class WithheldBatch {
public:
    WithheldBatch();
    ~WithheldBatch();
    WithheldBatch(const WithheldBatch&) = delete;
    WithheldBatch& operator=(const WithheldBatch&) = delete;

    struct Places;
    struct Kept;

private:
    std::unique_ptr<Kept> kept_;
};
