"""A document against its JSON schema, by the draft the schema names in
its "$schema" (draft-07 for the Windows managers', 2019-09 for SPDX's,
2020-12 for the project's own manifests), the schema itself checked
first."""
import json

import jsonschema

from support import ROOT

# The schemas of other projects, copied unchanged (each folder's README
# says from where).
SPDX = ROOT / "tests" / "release" / "spdx-schema-2.3.json"
WINDOWS_MANAGERS = ROOT / "tests" / "release" / "schemas"


def load(path):
    """The schema at PATH, checked against its draft's own schema."""
    schema = json.loads(path.read_text())
    jsonschema.validators.validator_for(schema).check_schema(schema)
    return schema


def schema_errors(path, document):
    """What the schema at PATH finds wrong in DOCUMENT, each "where: what"
    (top for the document itself), in a stable order; none when it meets
    it."""
    schema = load(path)
    validator = jsonschema.validators.validator_for(schema)(schema)
    return [f"{'/'.join(map(str, e.absolute_path)) or 'top'}: {e.message}"
            for e in sorted(validator.iter_errors(document), key=str)]
