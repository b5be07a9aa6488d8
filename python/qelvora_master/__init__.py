"""qelvora_master: lets spreadsheet workbooks run Python."""
