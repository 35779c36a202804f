#!/bin/bash
# The self-update against real power cuts in a delta's generation: the rounds
# of test_self_update_powercut_host.sh at the generation's named points and at
# a random one, on a disk image of their own, beside that script's unpack and
# flash.
exec /bin/bash "$(dirname "$0")/test_self_update_powercut_host.sh" generation
