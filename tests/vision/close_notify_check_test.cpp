// The check that tells the server's trailing outer close_notify from the destination's records
// after the raw switch: it must recognise the alert under the current read key and sequence
// number, refuse look-alikes of the same size, and leave the reader untouched either way.
#include <gtest/gtest.h>

#include <vector>

#include "proxy/tls/record.h"

namespace {

using namespace tarvik;
using namespace tarvik::tls;

const std::vector<uint8_t> kSecret(32, 0x5a);

std::vector<uint8_t> sealed(RecordWriter& w, ContentType type, std::vector<uint8_t> content) {
    Bytes out;
    EXPECT_FALSE(w.write(type, content, out));
    return out;
}

TEST(CloseNotifyCheck, OnlyTheAlertUnderTheNextSequenceNumber) {
    for (const CipherSuite* suite :
         {&kAes128GcmSha256, &kAes256GcmSha384, &kChaCha20Poly1305Sha256}) {
        SCOPED_TRACE(suite->id);
        RecordWriter w;
        ASSERT_FALSE(w.setKey(*suite, kSecret));
        const auto first = sealed(w, ContentType::ApplicationData, {'h', 'i'});  // 24 bytes too
        const auto alert = sealed(w, ContentType::Alert, {0x01, 0x00});
        ASSERT_EQ(first.size(), 24u);
        ASSERT_EQ(alert.size(), 24u);
        ASSERT_EQ(first[4], alert[4]);

        RecordReader r;
        ASSERT_FALSE(r.setKey(*suite, kSecret));
        EXPECT_FALSE(r.wouldBeCloseNotify(first)) << "data of the alert's size";
        EXPECT_FALSE(r.wouldBeCloseNotify(alert)) << "one sequence number ahead";
        auto damaged = alert;
        damaged[10] ^= 1;

        // Nothing was used up: the records still decrypt in order.
        r.feed(first);
        auto rec = r.next();
        ASSERT_TRUE(rec.ok() && rec->has_value());
        EXPECT_EQ((*rec)->type, ContentType::ApplicationData);

        EXPECT_FALSE(r.wouldBeCloseNotify(damaged));
        EXPECT_FALSE(r.wouldBeCloseNotify(std::span(alert).first(23)));
        EXPECT_TRUE(r.wouldBeCloseNotify(alert));
        EXPECT_TRUE(r.wouldBeCloseNotify(alert)) << "asking twice changes nothing";
        r.feed(alert);
        rec = r.next();
        ASSERT_TRUE(rec.ok() && rec->has_value());
        EXPECT_EQ((*rec)->type, ContentType::Alert);
    }
}

TEST(CloseNotifyCheck, OtherAlertsAreNotTheClose) {
    RecordWriter w;
    ASSERT_FALSE(w.setKey(kAes128GcmSha256, kSecret));
    const auto fatal = sealed(w, ContentType::Alert, {0x02, 0x28});  // handshake_failure
    RecordReader r;
    ASSERT_FALSE(r.setKey(kAes128GcmSha256, kSecret));
    EXPECT_FALSE(r.wouldBeCloseNotify(fatal));
}

}  // namespace
