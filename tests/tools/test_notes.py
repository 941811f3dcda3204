"""lib/idfield_release/notes.py: a version's notes, Markdown, as the HTML
the downloads page and the feed show. Markdown's elements are elements;
raw HTML is text; a link's target, however it is written (entities,
controls, blanks or backslashes in it, any letter case), is one a browser
reads as http, https or a path inside the repository, or there is no
link; and the HTML holds only the elements and attributes Markdown
writes."""
import html.parser

import pytest

from idfield_release.notes import to_html

# What Markdown writes, and no more: elements and their attributes.
ELEMENTS = {"h3": set(), "h4": set(), "h5": set(), "h6": set(), "p": set(), "ul": set(), "ol": {"start"},
            "li": set(), "em": set(), "strong": set(), "code": {"class"}, "pre": set(), "a": {"href", "title"},
            "blockquote": set(), "hr": set(), "br": set()}


class Parsed(html.parser.HTMLParser):
    """The elements of an HTML text, with their attributes, and its text."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.text = [], ""
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs)))

    def handle_data(self, data):
        self.text += data


def stays_in_bounds(href):
    """Whether a browser reads HREF (an attribute's value) as an http or
    https address, or as a path below the page: it first drops leading and
    trailing controls and blanks and every tab and line break, then reads
    a scheme, and for an http page a backslash as a slash."""
    href = href.strip("".join(map(chr, range(0x21)))).translate({ord(c): None for c in "\t\n\r"})
    scheme, colon, _ = href.partition(":")
    if colon and scheme[:1].isascii() and scheme[:1].isalpha() and \
            all(c.isascii() and (c.isalnum() or c in "+.-") for c in scheme):
        return scheme.lower() in ("http", "https")
    return not href.startswith(("/", "\\"))


@pytest.mark.parametrize("notes, root, shown", [
    ("# One\n## Two\n### Three\n#### Four", "", "<h3>One</h3>\n<h3>Two</h3>\n<h3>Three</h3>\n<h4>Four</h4>\n"),
    ("- *one*\n- **two**", "", "<ul>\n<li><em>one</em></li>\n<li><strong>two</strong></li>\n</ul>\n"),
    ("`a <b>` and\n\n```sh\necho '<i>' &amp;\n```", "",
     "<p><code>a &lt;b&gt;</code> and</p>\n"
     "<pre><code class=\"language-sh\">echo '&lt;i&gt;' &amp;amp;\n</code></pre>\n"),
    ("<script>alert(1)</script>", "", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"),
    ('x <img src=x onerror="alert(1)"> &amp; &copy; & alone', "",
     "<p>x &lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; © &amp; alone</p>\n"),
    ("[r](README.md) [f](#top) [q](CHANGELOG.md#unreleased)", "../../",
     '<p><a href="../../README.md">r</a> <a href="#top">f</a> <a href="../../CHANGELOG.md#unreleased">q</a></p>\n'),
    ("[s](https://example.org/a?b=1&c=2) <http://example.org>", "../../",
     '<p><a href="https://example.org/a?b=1&amp;c=2">s</a> <a href="http://example.org">http://example.org</a></p>\n'),
    ("[j](javascript:alert(1)) [d](data:text/html,x) [n](//example.org/) [a](/etc)", "",
     "<p>[j](javascript:alert(1)) [d](data:text/html,x) [n](//example.org/) [a](/etc)</p>\n"),
    ("![a picture](https://example.org/p.png) ![here](p.png)", "../../",
     '<p><a href="https://example.org/p.png">a picture</a> <a href="../../p.png">here</a></p>\n'),
], ids=["headings-below-the-page's", "list-and-emphasis", "code", "script-is-text", "img-and-entities",
        "relative-links-from-the-page", "http-and-https-links", "other-targets-no-links", "images-are-links"])
def test_rendering(notes, root, shown):
    assert to_html(notes, root) == shown


# A link's target as markdown-it might read it, each with CHARACTER where a
# browser or the parser might drop or fold it.
TARGETS = ["{c}javascript:alert(1)", "java{c}script:alert(1)", "javascript{c}:alert(1)", "JaVa{c}ScRiPt:x",
           "&#106;ava{c}script:x", "&#x6A;avascript&colon;{c}x", "jav&#x09;ascript:{c}", "{c}data:text/html,x",
           "{c}//example.org/", "/{c}/example.org/", "\\{c}\\example.org", "{c}/\\example.org", "vbscript:{c}x",
           "{c}file:///etc/passwd", "https{c}:x", "ht{c}tp://example.org"]
FORMS = ["[x]({t})", "[x](<{t}>)", "<{t}>", "![x]({t})", "[x][r]\n\n[r]: {t}", "[x]({t} \"title\")"]
CHARACTERS = [chr(code) for code in range(0x80)] + ["\u00a0", "\u2028", "\ufeff", "\u200b", "\uff1a"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target", TARGETS)
def test_every_link_stays_in_bounds_and_only_markdowns_elements(target, form):
    """For every ASCII character and a few that look blank, in each place
    of each hostile target, in each way Markdown writes a link: every link
    is one a browser reads as http, https or a path below the page, and
    the HTML holds Markdown's elements alone."""
    for character in CHARACTERS:
        notes = form.format(t=target.format(c=character))
        for root in ("", "../../"):
            for tag, attributes in Parsed(to_html(notes, root)).elements:
                assert tag in ELEMENTS and set(attributes) <= ELEMENTS[tag], f"{notes!r} gives <{tag} {attributes}>"
                if "href" in attributes:
                    assert stays_in_bounds(attributes["href"]), f"{notes!r} links to {attributes['href']!r}"
