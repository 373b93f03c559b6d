// Texts built around a value: the spaces around a Chinese value go, those beside latin text stay.
#include <gtest/gtest.h>

#include "App/Core/SpacedText.h"

namespace veltrune {
namespace {

TEST(SpacedText, SpacesStayOnlyBesideLatinTextAndDigits) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"监听 本机所有网卡 的 47801 端口，等对方连进来。", "监听本机所有网卡的 47801 端口，等对方连进来。"},
      {"监听 连上组网后显示 的 47801 端口，", "监听连上组网后显示的 47801 端口，"},
      {"监听 10.8.0.2 的 47801 端口，", "监听 10.8.0.2 的 47801 端口，"},
      {"监听 fd00::2 的 47801 端口，", "监听 fd00::2 的 47801 端口，"},
      {"正在检测 百度…（1/3）", "正在检测百度…（1/3）"},
      {"正在检测 上海-01…（2/4）", "正在检测上海-01…（2/4）"},
      {"正在检测 Office…（1/1）", "正在检测 Office…（1/1）"},
      // A space beside full-width punctuation goes as beside a Han character.
      {"已拒绝 （PIN 不正确）", "已拒绝（PIN 不正确）"},
      // Two spaces in a row touch Chinese on one side each only: both stay.
      {"本机  网卡", "本机  网卡"},
      {" 开头和结尾 ", " 开头和结尾 "},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withoutSpacesBetweenChinese(QString::fromUtf8(c.given)), QString::fromUtf8(c.shown)) << c.given;
  }
}

}  // namespace
}  // namespace veltrune
