"""A version's notes, the Markdown of its CHANGELOG.md section, as the HTML
the downloads page and the release feed show: CommonMark by markdown-it-py,
with raw HTML in the notes shown as text. A link may go to an http or
https address or to a path relative to the repository; any other target
(javascript:, data:, an address of another host written //HOST, a path
from the server's root) is no link, and its Markdown shows as text. An
image is a link to it, so that a page asks no other host for anything.
Headings start at level 3, below the page's own."""
import re

from markdown_it import MarkdownIt
from markdown_it.token import Token

SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*):")
TOP_HEADING = 3


def allowed(url):
    """Whether URL, as markdown-it normalizes a link's target (entities
    decoded, blanks, controls and backslashes percent-encoded), may be
    a link's target."""
    scheme = SCHEME.match(url)
    if scheme:
        return scheme[1].lower() in ("http", "https")
    return not url.startswith("/")


def _for_the_page(root):
    """The core rule that makes the parsed notes fit a page ROOT below the
    repository's root: headings moved down, relative targets made relative
    to that page, images made links."""
    def rule(state):
        for token in state.tokens:
            if token.type in ("heading_open", "heading_close"):
                token.tag = f"h{max(int(token.tag[1]), TOP_HEADING)}"
            if token.type == "inline" and token.children:
                token.children = [made for child in token.children for made in _inline(child, root)]
    return rule


def _inline(token, root):
    if token.type == "image":
        link = Token("link_open", "a", 1, attrs={"href": token.attrs["src"]})
        return [*_inline(link, root), *token.children, Token("link_close", "a", -1)]
    href = token.attrs.get("href") if token.type == "link_open" else None
    if href is not None and not SCHEME.match(href) and not href.startswith("#"):
        token.attrs["href"] = root + href
    return [token]


def to_html(notes, root=""):
    """NOTES as HTML for a page whose way up to the repository's root is
    ROOT ("" at the root, "../../" two folders down)."""
    markdown = MarkdownIt("commonmark", {"html": False})
    markdown.validateLink = allowed
    markdown.core.ruler.push("for_the_page", _for_the_page(root))
    return markdown.render(notes)
