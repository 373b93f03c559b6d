#pragma once
// Texts built around a value put a space on each side of it, as latin text beside Chinese wants
// ("监听 10.8.0.2 的 47801 端口"). Where the value is itself Chinese, such a space would stand
// between two Chinese characters, where Chinese writing has none: those spaces go ("监听本机所有
// 网卡的 47801 端口", "正在检测百度…（1/3）"), and the ones beside latin text and digits stay.

#include <QChar>
#include <QString>

namespace veltrune {

// A character of Chinese writing: a Han character, CJK punctuation or a full-width form.
inline bool isChineseWritingChar(QChar c) {
  const char16_t u = c.unicode();
  if (c.script() == QChar::Script_Han) return true;
  return (u >= 0x3000 && u <= 0x303F) || (u >= 0xFF00 && u <= 0xFFEF);
}

inline QString withoutSpacesBetweenChinese(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const bool between = text[i] == QLatin1Char(' ') && i > 0 && i + 1 < text.size() &&
                         isChineseWritingChar(text[i - 1]) && isChineseWritingChar(text[i + 1]);
    if (!between) out.append(text[i]);
  }
  return out;
}

}  // namespace veltrune
