"""decode_frames: the frames of ozq_capture's rows, through pass one alone."""

from field_rows.ozq_capture import register

register("decode_frames")
