// The names people see for the fields of the site's forms, read from the templates themselves, so that a page
// that refuses a value can name the field as the user knows it and not by its parameter.
#pragma once

#include <string>

// The label of the form field that posts name, in the calling thread's language: the field's own <label for>, its
// aria-label, or else the head of its table column (the row's head where the column has none). A field of a
// numbered row ("ip_filter_{$_}") gets its row's number after the label, and a field whose label another field of
// its page has too the heading of its part of the page ("Port (Mailbox)"). The page's own template (a file under
// templateRoot) is asked first, then every template of the site. Empty when no template labels the field.
std::string formFieldLabel(const std::string& templateRoot, const std::string& pageFile, const std::string& name);
