#pragma once
// The platform protocol's state for the codec and cipher targets: a
// configuration manager over the private directory holding the session and
// root keys, and the protocol state made from it once.
#include <string>

#include "base/config_manager.h"
#include "fuzz_support.h"
#include "telematics/vyk_pto.h"

namespace fuzz {

constexpr char KEY[] = "000102030405060708090a0b0c0d0e0f";
constexpr char IV[] = "f0e0d0c0b0a090807060504030201000";
constexpr char ROOT_KEY[] = "2b7e151628aed2a6abf7158809cf4f3c";
constexpr char ROOT_IV[] = "000102030405060708090a0b0c0d0e0f";

// The protocol state (s_fp) with the cipher on and both keys loaded.
inline vyk_pto_private *platform()
{
    static vyk_pto_private *state;
    if (state)
        return state;
    setup();
    system_config(std::string("<config><array name=\"vyk\"><array name=\"remote\">"
                              "<key name=\"enc\">true</key></array></array>"
                              "<array name=\"remote\">") +
                  "<key name=\"skey\">" + KEY + "</key><key name=\"s_iv\">" + IV +
                  "</key><key name=\"rootKey\">" + ROOT_KEY + "</key><key name=\"iv\">" + ROOT_IV +
                  "</key></array></config>");
    if (vyk_pto_init() != 0 || !s_fp || !s_fp->encrypt || !s_fp->s_key_ok)
        abort();
    state = s_fp;
    return state;
}

} // namespace fuzz
