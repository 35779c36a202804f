#pragma once
// The box's secure key store (the vendor's libsecstore): four store
// operations, each called with 1, the DER bytes and their count; a result of
// 0 or more means stored. On the box the vendor library; in the test box
// (desk variant) a stand-in that keeps each slot's bytes in a file 0600 of
// the box root and fails while the fail flag file exists.
extern "C" {
int PrivateKeyStoreOps(int ops, unsigned char *data, int len);
int CertificateStoreOps(int ops, unsigned char *data, int len);
int CACertificateROOTStoreOps(int ops, unsigned char *data, int len);
int CACertificateDigitalSignatureStoreOps(int ops, unsigned char *data, int len);
}

// The directory the stand-in keeps its slots in and the flag file that makes
// it fail (tests outside the box point them at a private directory); nothing
// on the box.
void secstore_set_paths(const char *dir, const char *fail_flag);
