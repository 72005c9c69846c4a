// The MJPEG path's pieces: the codec choice, the media location and output chain texts, the
// worker's standard descriptors and its local server on loopback.
#include "videorecorder_recording.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "videorecorder_state.h"

namespace {

TEST(RecordingCodec, OnlyTheExactRtspNamesTakeTheRtspPath) {
    for (const char* codec : {"MPEG4", "H264"}) {
        EXPECT_TRUE(recording::isRtspCodec(codec)) << codec;
    }
    for (const char* codec : {"", "h264", "mpeg4", "MJPEG", "H264 ", "H265"}) {
        EXPECT_FALSE(recording::isRtspCodec(codec)) << codec;
    }
}

TEST(RecordingTexts, CredentialsAreEncodedOnlyWhereTheyWouldEndTheUserinfo) {
    EXPECT_EQ(recording::encodeUserInfo("plain user-1.~!$&'()*+,;= x"),
              "plain user-1.~!$&'()*+,;= x");
    EXPECT_EQ(recording::encodeUserInfo("p@ss/w?r#d%41"), "p%40ss%2Fw%3Fr%23d%2541");
    EXPECT_EQ(recording::mediaLocation("admin", "se@cret", 41234, "videostream.cgi?res=1"),
              "http://admin:se%40cret@localhost:41234/videostream.cgi?res=1");
}

TEST(RecordingTexts, TheOutputFileCannotChangeTheChain) {
    EXPECT_EQ(recording::outputChain("/srv/rec/cam.flv"),
              "#transcode{vcodec=FLV1,vb=1024}:standard{access=file,mux=ffmpeg{mux=flv},"
              "dst=\"/srv/rec/cam.flv\"}");
    EXPECT_EQ(recording::outputChain("a\"},x{b\\.flv"),
              "#transcode{vcodec=FLV1,vb=1024}:standard{access=file,mux=ffmpeg{mux=flv},"
              "dst=\"a\\\"},x{b\\\\.flv\"}");
    const auto arguments = recording::instanceArguments("CHAIN");
    EXPECT_EQ(arguments, (std::vector<std::string>{
                             "-I", "dummy", "--demux", "mjpeg", "--ignore-config", "-vvvvv",
                             "--no-audio", "--aout=dummy", "--sout", "CHAIN", "'vlc://quit'"}));
}

TEST(RecordingDescriptors, ClosedStandardDescriptorsPointAtDevNull) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(0);
        ::close(2);
        recording::reopenStandardDescriptors();
        bool null = true;
        for (const char* link : {"/proc/self/fd/0", "/proc/self/fd/2"}) {
            char target[PATH_MAX] = {};
            const ssize_t n = ::readlink(link, target, sizeof target - 1);
            null = null && n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/null";
        }
        ::_exit(null ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(RecordingLocalServer, ListensOnLoopbackOnly) {
    worker::State& s = worker::state();
    const uint16_t port = recording::prepareLocalServer();
    ASSERT_NE(port, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(s.fdListen, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(address.sin_port), port);
    ::close(s.fdListen);
    s.fdListen = -1;
}

}  // namespace
