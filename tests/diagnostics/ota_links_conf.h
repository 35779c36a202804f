#pragma once
// The tester configuration of the OTA links' in-process tests and fuzz
// target: MCU2 (request 98DA4AF1, answers 98DAF14A) under the functional
// node FUNC (98DB33F1), both on channel "isotp".
inline constexpr char OTA_LINKS_CONF[] =
    "<config><array name=\"channel\">"
    "<array name=\"isotp\"><array name=\"param\"><key name=\"can_index\">3</key></array></array>"
    "<array name=\"ext_isotp\"><array name=\"param\"><key name=\"can_index\">3</key>"
    "</array></array></array>"
    "<array name=\"func_node\"><array name=\"FUNC\"><array name=\"logical_channel\">"
    "<key name=\"channel\">isotp</key><array name=\"init\"><key name=\"txid\">98DB33F1</key>"
    "<key name=\"rxid\">0</key></array></array><array name=\"protocol\">"
    "<key name=\"name\">uds</key><array name=\"param\"><key name=\"p2_timeout\">0.15</key>"
    "<key name=\"p2star_timeout\">5.0</key><key name=\"s3_timeout\">5.1</key>"
    "<key name=\"pending_type\">1</key><key name=\"pending_timeout\">30</key>"
    "</array></array></array></array>"
    "<array name=\"node\"><array name=\"MCU2\"><array name=\"logical_channel\">"
    "<key name=\"channel\">isotp</key><key name=\"func_channel\">FUNC</key>"
    "<array name=\"init\"><key name=\"txid\">98DA4AF1</key><key name=\"rxid\">98DAF14A</key>"
    "</array></array><array name=\"protocol\"><key name=\"name\">uds</key>"
    "<array name=\"param\"><key name=\"p2_timeout\">0.15</key>"
    "<key name=\"p2star_timeout\">5.0</key><key name=\"s3_timeout\">5.1</key>"
    "<key name=\"pending_type\">1</key><key name=\"pending_timeout\">30</key>"
    "</array></array></array></array></config>";
