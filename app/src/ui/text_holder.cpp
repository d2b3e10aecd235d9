/*
 * Keeps a field's text and signals only real changes, so writing back the same text ends there.
 */
#include "ui/text_holder.h"

namespace kestrova {

TextHolder::TextHolder(QString text, QObject *parent) : QObject(parent), m_text(std::move(text)) {}

void TextHolder::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    if (!m_disposed)
        emit textChanged();
}

} // namespace kestrova
