#pragma once
// Helpers of the in-process tests of the box's UDS server: the proc in loop
// main (which never runs) over a temporary configuration directory, its
// answers read from a socket pair standing for the DCM.
#include <string>

struct proc_uds_if;

void uds_test_write(const std::string &path, const std::string &text);
// Hex text (blanks allowed) as bytes.
std::string uds_test_bin(const std::string &hex);
// A fresh directory with config.xml (extra_keys added at its top level) and
// uds_text as "uds_if_config.xml", the framework set up on it and the proc
// prepared; *dcm is the DCM's end of the socket pair. Null on failure.
proc_uds_if *uds_test_start(const std::string &uds_text, const std::string &extra_keys,
                            std::string *dir, int *dcm);
