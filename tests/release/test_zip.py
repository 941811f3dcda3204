"""The Windows ZIP's exe's version resource and time stamp. Its members
are checked in test_members.py, the exe itself in test_binary.py."""


def test_exe_version_resource_and_time_stamp(zip_archive, found_in, release):
    """What Properties > Details shows: the version, the product and the
    file's name, a description and copyright; and the PE header's time
    stamp, SOURCE_DATE_EPOCH."""
    import pefile

    pe = pefile.PE(str(found_in(zip_archive).binary))
    strings = {}
    for entry in getattr(pe, "FileInfo", [[]])[0]:
        if entry.Key == b"StringFileInfo":
            for table in entry.StringTable:
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    expected = {"FileVersion": release.version, "ProductVersion": release.version, "ProductName": "idfield",
                "OriginalFilename": "idfield.exe"}
    assert all(strings.get(k) == v for k, v in expected.items()) and strings.get("FileDescription") \
        and strings.get("LegalCopyright"), f"version resource {strings}; expected {expected}, a description " \
                                           "and a copyright"
    assert pe.FILE_HEADER.TimeDateStamp == release.epoch, \
        f"PE time stamp {pe.FILE_HEADER.TimeDateStamp}, not SOURCE_DATE_EPOCH {release.epoch}"
