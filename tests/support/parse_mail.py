#!/usr/bin/python3
"""Parses a recorded message with Python's email package and prints it as JSON: the headers
(decoded), the text of the first text part, and each attachment's name and bytes (Base64)."""

import base64
import email
import email.policy
import email.utils
import json
import sys


def main():
    with open(sys.argv[1], "rb") as f:
        message = email.message_from_binary_file(f, policy=email.policy.default)
    headers = [[name, str(value)] for name, value in message.items()]
    text = None
    attachments = []
    for part in message.walk():
        if part.is_multipart():
            continue
        if part.get_content_disposition() == "attachment":
            attachments.append({
                "filename": part.get_filename(),
                "content_type": part.get_content_type(),
                "data": base64.b64encode(part.get_payload(decode=True) or b"").decode(),
            })
        elif text is None and part.get_content_maintype() == "text":
            text = part.get_payload(decode=True).decode(part.get_content_charset() or "utf-8")
    date = message.get("Date")
    epoch = None
    if date is not None:
        try:
            epoch = int(email.utils.parsedate_to_datetime(str(date)).timestamp())
        except (TypeError, ValueError):
            epoch = None
    print(json.dumps({
        "date_epoch": epoch,
        "headers": headers,
        "text": text,
        "attachments": attachments,
        "defects": [type(d).__name__ for d in message.defects],
    }))


if __name__ == "__main__":
    main()
