"""A folder's whole state, to compare before and after a command that must
leave it as it was."""
import os
import stat


def snapshot(folder):
    """Every path under FOLDER, itself too, with its mode and its bytes or
    link target."""
    return {str(p.relative_to(folder)): (stat.filemode(p.lstat().st_mode),
                                         os.readlink(p) if p.is_symlink() else p.read_bytes() if p.is_file() else None)
            for p in [folder, *folder.rglob("*")]}
