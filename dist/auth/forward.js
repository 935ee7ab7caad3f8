/* Old sign-in addresses (links from e-mails, the former start page) lead to the sign-in page. */
location.replace("/zaloguj/");
